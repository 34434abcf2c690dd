// The message components: one mail message (TmsMessage) or one news article (TmsArticle) in memory.
#pragma once

#include "core/msexcept.h"
#include "core/msshortstring.h"
#include "core/msstream.h"
#include "core/msstringlist.h"
#include "message/msmessageexport.h"
#include "message/msmsgcls.h"

#include <QJsonObject>
#include <QObject>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ms {

// How the message is written: MIME or UU.
enum TmsMsgEncoding : std::uint8_t { meMIME, meUU };
// The character set of the text. csUTF8 writes UTF-8: header text with non-ASCII characters as
// encoded words, file names as charset parameters, text bodies labelled utf-8 in 7bit,
// quoted-printable or Base64 as their content needs (the choice of ChooseTextTransfer).
enum TmsCharSet : std::uint8_t { csUSASCII, csISO8859, csISO2022jp, csUTF8 };
// The priority a mail message carries.
enum TmsPriority : std::uint8_t { ptLow, ptNormal, ptHigh };

// A required field of a message is missing (texts 57100, 57101, 57115, 57116).
class MSMESSAGE_EXPORT EMessageError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// What a mail message and a news article share. Never instantiated itself.
//
// Published properties, in stream order: Attachments, ContentType, Encoding, Sender, Subject,
// CharSet, Headers, Body, Version.
class MSMESSAGE_EXPORT TmsCustomMessage : public QObject, public TPersistent {
    Q_OBJECT
public:
    // An empty message owned by AOwner.
    explicit TmsCustomMessage(QObject* AOwner = nullptr);
    ~TmsCustomMessage() override;

    // The attachments.
    TmsAttList& Attachments() noexcept { return *FAttachments; }
    const TmsAttList& Attachments() const noexcept { return *FAttachments; }
    // Replaces the attachments by copies of Value's items (data included); the stored content type
    // becomes "text/plain" for an empty list, "multipart/mixed" otherwise.
    void SetAttachments(const TmsAttList& Value);

    // Computed from the body and the attachments; stores what it computes.
    std::string ContentType();
    // Stores Value in lower case.
    void SetContentType(std::string_view Value);
    // The value behind ContentType, without computing it.
    const ShortString& StoredContentType() const noexcept { return FContentType; }

    // MIME or UU.
    TmsMsgEncoding Encoding() const noexcept { return FEncoding; }
    void SetEncoding(TmsMsgEncoding Value) noexcept { FEncoding = Value; }

    // The sender.
    TmsMailAddress& Sender() noexcept { return *FSender; }
    const TmsMailAddress& Sender() const noexcept { return *FSender; }
    // The component owns Value from now on; the previous sender is freed. A null Value gives an
    // empty sender.
    void SetSender(std::unique_ptr<TmsMailAddress> Value);

    // The subject.
    const ShortString& Subject() const noexcept { return FSubject; }
    void SetSubject(ShortString Value) { FSubject = std::move(Value); }

    // The character set of the text.
    TmsCharSet CharSet() const noexcept { return FCharSet; }
    void SetCharSet(TmsCharSet Value) noexcept { FCharSet = Value; }

    // The header lines as read or to be written.
    TmsHeaders& Headers() noexcept { return *FHeaders; }
    const TmsHeaders& Headers() const noexcept { return *FHeaders; }
    void SetHeaders(const TStringList& Value) { FHeaders->Assign(Value); }

    // The body lines.
    TStringList& Body() noexcept { return *FBody; }
    const TStringList& Body() const noexcept { return *FBody; }
    void SetBody(const TStringList& Value) { FBody->Assign(Value); }

    // The component's version, "2.1"; setting it changes nothing.
    std::string Version() const { return "2.1"; }
    void SetVersion(std::string_view) noexcept {}

    // The body text is HTML (public, not streamed).
    bool HtmlBody() const noexcept { return FHtmlBody; }
    void SetHtmlBody(bool Value) noexcept { FHtmlBody = Value; }

    // The component's tag: a free value for its user.
    std::intptr_t Tag() const noexcept { return FTag; }
    void SetTag(std::intptr_t Value) noexcept { FTag = Value; }

    // Components here are never used in a designer; the flag exists so that Loaded can tell.
    bool Designing() const noexcept { return FDesigning; }
    void SetDesigning(bool Value) noexcept { FDesigning = Value; }

    // Copies the properties of another message of the same kind.
    using TPersistent::Assign;
    void Assign(const TPersistent* Source) override;

    // Called when the component has been read from a component stream: reads each attachment's
    // data from the file its FileName names, in list order. Attachments without a file name are
    // skipped; a file that cannot be read raises (EOSError, or EInOutError for something that is
    // not a regular file) and the attachments before it keep their data.
    virtual void Loaded();
    // Raises EMessageError for the first required field that is missing.
    virtual void CheckRequiredFields();
    // Writes the message as MIME or UU text (the MIME encoder).
    virtual void SaveToStream(TStream& Stream) = 0;
    // Reads the raw text of a message into this one (the MIME decoder), without clearing it first.
    virtual void LoadFromStream(TStream& Stream) = 0;
    // Clear, then LoadFromStream on the file.
    virtual void LoadFromFile(const std::string& FileName);
    // Fills the message from the header block at the start of Stream (its first 2,048 bytes).
    virtual void LoadHeadersFromStream(TStream& Stream);
    virtual void Clear();
    // Fills the properties from a list of header lines.
    virtual void ParseHeaders(const TStringList& Headers) = 0;

    // The component stream: the published properties as one JSON object.
    void WriteProperties(QJsonObject& Json) const override;
    void ReadProperties(const QJsonObject& Json) override;
    QJsonObject SaveComponent() const;
    // ReadProperties, then Loaded.
    void LoadComponent(const QJsonObject& Json);

protected:
    // The value ContentType computes (and stores), without storing it.
    std::string ComputeContentType() const;

private:
    std::unique_ptr<TmsMailAddress> FSender;
    ShortString FSubject;
    TmsMsgEncoding FEncoding = meMIME;
    TmsCharSet FCharSet = csUSASCII;
    std::unique_ptr<TmsHeaders> FHeaders;
    std::unique_ptr<TStringList> FBody;
    std::unique_ptr<TmsAttList> FAttachments;
    ShortString FContentType;
    bool FHtmlBody = false;
    std::intptr_t FTag = 0;
    bool FDesigning = false;
};

// One mail message. Published properties after those of TmsCustomMessage: Recipients,
// ReturnReceipt, Priority, CC, BCC.
class MSMESSAGE_EXPORT TmsMessage : public TmsCustomMessage {
    Q_OBJECT
public:
    // An empty mail message owned by AOwner.
    explicit TmsMessage(QObject* AOwner = nullptr);
    ~TmsMessage() override;

    // The recipients, the copy and the blind copy lists.
    TmsAddressList& Recipients() noexcept { return *FRecipients; }
    const TmsAddressList& Recipients() const noexcept { return *FRecipients; }
    void SetRecipients(const TmsAddressList& Value) { FRecipients->Assign(Value); }
    TmsAddressList& CC() noexcept { return *FCC; }
    const TmsAddressList& CC() const noexcept { return *FCC; }
    void SetCC(const TmsAddressList& Value) { FCC->Assign(Value); }
    TmsAddressList& BCC() noexcept { return *FBCC; }
    const TmsAddressList& BCC() const noexcept { return *FBCC; }
    void SetBCC(const TmsAddressList& Value) { FBCC->Assign(Value); }

    // Whether a return receipt is asked for, and the priority.
    bool ReturnReceipt() const noexcept { return FReturnReceipt; }
    void SetReturnReceipt(bool Value) noexcept { FReturnReceipt = Value; }
    TmsPriority Priority() const noexcept { return FPriority; }
    void SetPriority(TmsPriority Value) noexcept { FPriority = Value; }

    // Copies the properties of another mail message.
    using TPersistent::Assign;
    void Assign(const TPersistent* Source) override;
    void CheckRequiredFields() override;
    void SaveToStream(TStream& Stream) override;
    void LoadFromStream(TStream& Stream) override;
    void Clear() override;
    void ParseHeaders(const TStringList& Headers) override;

    // "TmsMessage".
    std::string ClassName() const override { return "TmsMessage"; }
    void WriteProperties(QJsonObject& Json) const override;
    void ReadProperties(const QJsonObject& Json) override;

private:
    std::unique_ptr<TmsAddressList> FCC;
    std::unique_ptr<TmsAddressList> FBCC;
    std::unique_ptr<TmsAddressList> FRecipients;
    bool FReturnReceipt = false;
    TmsPriority FPriority = ptNormal;
};

// One news article. Published property after those of TmsCustomMessage: NewsGroups.
class MSMESSAGE_EXPORT TmsArticle : public TmsCustomMessage {
    Q_OBJECT
public:
    // An empty news article owned by AOwner.
    explicit TmsArticle(QObject* AOwner = nullptr);
    ~TmsArticle() override;

    // The newsgroup names as they stand in the Newsgroups header.
    const std::string& NewsGroups() const noexcept { return FNewsGroups; }
    void SetNewsGroups(std::string Value) { FNewsGroups = std::move(Value); }
    // Filled from the MESSAGE-ID and PATH headers; not streamed, not copied by Assign.
    const std::string& MessageID() const noexcept { return FMessageID; }
    void SetMessageID(std::string Value) { FMessageID = std::move(Value); }
    const std::string& Path() const noexcept { return FPath; }
    void SetPath(std::string Value) { FPath = std::move(Value); }

    // Copies the properties of another article.
    using TPersistent::Assign;
    void Assign(const TPersistent* Source) override;
    void CheckRequiredFields() override;
    void SaveToStream(TStream& Stream) override;
    void LoadFromStream(TStream& Stream) override;
    void Clear() override;
    void ParseHeaders(const TStringList& Headers) override;

    // "TmsArticle".
    std::string ClassName() const override { return "TmsArticle"; }
    void WriteProperties(QJsonObject& Json) const override;
    void ReadProperties(const QJsonObject& Json) override;

private:
    std::string FNewsGroups;
    std::string FMessageID;
    std::string FPath;
};

} // namespace ms
