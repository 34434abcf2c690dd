// The building blocks of a mail message: addresses and address lists, attachments and attachment
// lists, header lists and the routines that read and edit header lines.
#pragma once

#include "core/msexcept.h"
#include "core/msshortstring.h"
#include "core/msstream.h"
#include "core/msstringlist.h"
#include "message/msmessageexport.h"

#include <QtCore/qtconfigmacros.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The component stream's types, only named here: includers get none of Qt's headers.
QT_BEGIN_NAMESPACE
class QJsonArray;
class QJsonObject;
class QJsonValue;
class QString;
QT_END_NAMESPACE

namespace ms {

// An index outside 0..Count-1 of an owning list: "List index out of bounds (%d)".
class MSMESSAGE_EXPORT EListError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// A component stream that holds something other than what a property expects:
// "Invalid property value".
class MSMESSAGE_EXPORT EReadError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// Objects that can be copied with Assign within one family. Assign from a source of another family
// (or from none) raises EConvertError "Cannot assign a <source> to a <target>".
class MSMESSAGE_EXPORT TPersistent {
public:
    virtual ~TPersistent() = default;

    // Copies Source into this object; see the class.
    virtual void Assign(const TPersistent* Source);
    void Assign(const TPersistent& Source) { Assign(&Source); }

    // The class name, as the component stream and the error texts give it.
    virtual std::string ClassName() const = 0;

    // The published and defined properties as a component stream object. Reading sets only what
    // the object holds; properties it lacks keep their values.
    virtual void WriteProperties(QJsonObject& Json) const;
    virtual void ReadProperties(const QJsonObject& Json);

protected:
    TPersistent() = default;
    TPersistent(const TPersistent&) = default;
    TPersistent& operator=(const TPersistent&) = default;

    [[noreturn]] void AssignError(const TPersistent* Source) const;
};

// 8-bit text in the component stream: each byte is one character U+0000..U+00FF, so any byte
// sequence comes back unchanged.
MSMESSAGE_EXPORT QString StreamString(std::string_view Bytes);
MSMESSAGE_EXPORT std::string StreamBytes(const QJsonValue& Value);

class TmsMailAddress;

// The address editor behind TmsMailAddress::Edit. The user-interface library installs it (the
// message library itself has no widgets); it returns true when the user accepted the edit.
using TmsAddressEditor = bool (*)(TmsMailAddress& Address);
MSMESSAGE_EXPORT void SetMailAddressEditor(TmsAddressEditor Editor);
MSMESSAGE_EXPORT TmsAddressEditor MailAddressEditor();

// A display name and a mailbox address. Published: Name, Address.
class MSMESSAGE_EXPORT TmsMailAddress : public TPersistent {
public:
    TmsMailAddress() = default;
    // An address with a display name.
    TmsMailAddress(std::string_view Name, std::string_view Address)
        : FName(Name), FAddress(Address) {}
    // Copies.
    TmsMailAddress(const TmsMailAddress&) = default;
    TmsMailAddress& operator=(const TmsMailAddress&) = default;

    // The display name and the mailbox address.
    const ShortString& Name() const noexcept { return FName; }
    void SetName(ShortString Value) { FName = std::move(Value); }
    const ShortString& Address() const noexcept { return FAddress; }
    void SetAddress(ShortString Value) { FAddress = std::move(Value); }

    // Copies the name and the address of another address.
    using TPersistent::Assign;
    void Assign(const TPersistent* Source) override;
    // Empties the name and the address.
    void Clear();
    // Lets the user edit the address in the address dialog; OK copies the result into this object,
    // Cancel leaves it unchanged. Raises Exception when no editor is installed.
    virtual void Edit();

    // "TmsMailAddress".
    std::string ClassName() const override { return "TmsMailAddress"; }
    void WriteProperties(QJsonObject& Json) const override;
    void ReadProperties(const QJsonObject& Json) override;

private:
    ShortString FName;
    ShortString FAddress;
};

// An ordered list that owns its elements. Shared by the address and attachment lists.
template <class T> class MSMESSAGE_EXPORT TmsOwningList : public TPersistent {
public:
    TmsOwningList() = default;
    TmsOwningList(const TmsOwningList&) = delete;
    TmsOwningList& operator=(const TmsOwningList&) = delete;
    ~TmsOwningList() override { Clear(); }

    // The number of elements.
    int Count() const noexcept { return static_cast<int>(FItems.size()); }
    // The element itself. Raises EListError outside 0..Count-1.
    T& Items(int Index) const {
        CheckIndex(Index);
        return *FItems[static_cast<std::size_t>(Index)];
    }
    // The element at Index; raises EListError outside 0..Count-1.
    T& operator[](int Index) const { return Items(Index); }
    // Takes ownership; returns the index of the new, last element.
    int Add(std::unique_ptr<T> Item) {
        if (!Item)
            throw EListError("Cannot add an empty item to a list");
        FItems.push_back(std::move(Item));
        return Count() - 1;
    }
    // Takes ownership of a raw pointer; see above.
    int Add(T* Item) { return Add(std::unique_ptr<T>(Item)); }
    // Frees the elements from the last to the first.
    void Clear() noexcept {
        while (!FItems.empty())
            FItems.pop_back();
    }

private:
    void CheckIndex(int Index) const {
        if (Index < 0 || Index >= Count())
            throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
    }
    std::vector<std::unique_ptr<T>> FItems;
};

// The recipients of a message. Streams its elements as the property "Items" (an array of
// {"Name", "Address"} objects), written only when the list is not empty.
class MSMESSAGE_EXPORT TmsAddressList : public TmsOwningList<TmsMailAddress> {
public:
    // Deep copy of another address list.
    using TPersistent::Assign;
    // Deep copy: later changes to either list do not reach the other.
    void Assign(const TPersistent* Source) override;

    // "TmsAddressList".
    std::string ClassName() const override { return "TmsAddressList"; }
    void WriteProperties(QJsonObject& Json) const override;
    void ReadProperties(const QJsonObject& Json) override;
    // The "Items" property; reading replaces what the list held.
    QJsonArray WriteItems() const;
    void ReadItems(const QJsonValue& Items);
};

// Splits one address in header form ("Name <box>", "box (Name)", "box") into Name and Address.
// Raises Exception "Unable to parse email address" for a "<" without a later ">"; Address is then
// left unchanged.
MSMESSAGE_EXPORT void ParseMailAddress(std::string_view Text, TmsMailAddress& Address);
// Trims blanks and control characters, then removes every leading and every trailing double quote.
MSMESSAGE_EXPORT std::string StripQuotes(std::string_view Text);

// The transfer encoding of an attachment.
enum TmsTransferEncoding : std::uint8_t { te7Bit = 0, teBase64 = 1, teQuotedPrintable = 2 };

// The name under which the encoder announces each transfer encoding.
inline constexpr std::array<const char*, 3> TransferEncodingNames = {"7 bit", "Base64",
                                                                     "Quoted-Printable"};

// One attachment: its data, file name, content type and transfer encoding.
class MSMESSAGE_EXPORT TmsAttItem : public TPersistent {
public:
    TmsAttItem() = default;
    TmsAttItem(const TmsAttItem&) = delete;
    TmsAttItem& operator=(const TmsAttItem&) = delete;

    // The attachment's data.
    TMemoryStream& Stream() noexcept { return FStream; }
    const TMemoryStream& Stream() const noexcept { return FStream; }

    // The file name the attachment carries.
    const ShortString& FileName() const noexcept { return FFileName; }
    // Sets FileName and, for a non-empty name, derives ContentType (GetFileContentType) and
    // TransferEncoding from it.
    void SetFileName(std::string_view Value);
    // Sets FileName, ContentType and TransferEncoding at once, without the lookup SetFileName
    // makes: for a reader that takes the type from the message itself.
    void SetFileNameAndType(std::string_view Name, ShortString Type, TmsTransferEncoding Encoding) {
        FFileName = Name;
        FContentType = std::move(Type);
        FTransferEncoding = Encoding;
    }
    const ShortString& ContentType() const noexcept { return FContentType; }
    void SetContentType(ShortString Value) { FContentType = std::move(Value); }
    TmsTransferEncoding TransferEncoding() const noexcept { return FTransferEncoding; }
    void SetTransferEncoding(TmsTransferEncoding Value) noexcept { FTransferEncoding = Value; }

    // Copies another attachment.
    using TPersistent::Assign;
    // Copies the data (all of Source's stream), ContentType, TransferEncoding and FileName as
    // they are.
    void Assign(const TPersistent* Source) override;

    // "TmsAttItem".
    std::string ClassName() const override { return "TmsAttItem"; }

private:
    TMemoryStream FStream;
    ShortString FFileName;
    ShortString FContentType;
    TmsTransferEncoding FTransferEncoding = te7Bit;
};

// The attachments of a message. Streams as the property "Items" (an array of {"FileName",
// "ContentType", "TransferEncoding"} objects; the data is not streamed), written only when the
// list is not empty.
class MSMESSAGE_EXPORT TmsAttList : public TmsOwningList<TmsAttItem> {
public:
    // Deep copy of another attachment list.
    using TPersistent::Assign;
    // Deep copy, data included.
    void Assign(const TPersistent* Source) override;

    // "TmsAttList".
    std::string ClassName() const override { return "TmsAttList"; }
    void WriteProperties(QJsonObject& Json) const override;
    void ReadProperties(const QJsonObject& Json) override;
    // The "Items" property.
    QJsonArray WriteItems() const;
    // Replaces what the list held. FileName goes through SetFileName, then the stored ContentType
    // and TransferEncoding are restored over what the lookup gave.
    void ReadItems(const QJsonValue& Items);
};

// Header lines of a message, one header field or continuation line per entry, without line ends.
class MSMESSAGE_EXPORT TmsHeaders : public TStringList {
public:
    // A list holding lines.
    using TStringList::TStringList;
};

// The transfer encoding the encoder uses for a content type: quoted-printable for text/plain,
// text/rtf and text/html, 7 bit for message/rfc822, Base64 for everything else.
MSMESSAGE_EXPORT TmsTransferEncoding TransferEncodingForContentType(std::string_view ContentType);

// The text after the last directory separator ("\", ":" or "/"); the whole name without one.
MSMESSAGE_EXPORT std::string ExtractFilePart(std::string_view FileName);

// The value of the first header line that begins with Name and a colon, continuation lines
// joined with one space, encoded words decoded (not for Content-Type and X-UIDL). The one character
// after the colon is always dropped. Empty when absent.
MSMESSAGE_EXPORT std::string GetHeaderValue(const TStringList& Lines, std::string_view Name);
// Fills List with the comma-separated items of every header that begins with Name; commas inside
// double quotes do not separate.
MSMESSAGE_EXPORT void GetHeaderList(const TStringList& Lines, std::string_view Name,
                                    TStringList& List);
// Removes the first header that begins with Name and a colon, with its continuation lines.
MSMESSAGE_EXPORT void DeleteHeader(TStringList& Headers, std::string_view Name);
// Removes the first empty line and every line after it.
MSMESSAGE_EXPORT void TruncateAtBlankLine(TStringList& Headers);
// The value of the parameter Name inside a header value ("name=value" or "name=\"value\"").
MSMESSAGE_EXPORT std::string GetParameterValue(std::string_view Name, std::string_view Value);
// The characters before the first space or semicolon, trimmed.
MSMESSAGE_EXPORT std::string GetFirstToken(std::string_view Value);
// The content type the system's MIME database registers for the file's extension;
// "application/octet-stream" when it has none or the extension is unknown.
MSMESSAGE_EXPORT std::string GetFileContentType(std::string_view FileName);

} // namespace ms
