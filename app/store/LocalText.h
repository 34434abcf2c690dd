// The settings, the keyring and the mail library keep text as bytes in the locale's encoding;
// the widgets hold QString.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string>

inline std::string ToBytes(const QString& Text) {
    const QByteArray bytes = Text.toLocal8Bit();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

inline QString FromBytes(const std::string& Bytes) {
    return QString::fromLocal8Bit(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
}
