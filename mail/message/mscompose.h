// Messages written in UTF-8: header text with non-ASCII characters as encoded words, file names as
// charset parameters, text bodies labelled utf-8, and the Date and Message-ID a message needs.
// The message components use these pieces when their CharSet is csUTF8; ComposeMessage writes a
// whole message from plain values of any length.
#pragma once

#include "message/msmessageexport.h"

#include <string>
#include <string_view>
#include <vector>

namespace ms {

class TStringList;

// How a text body travels.
enum class TmsTextTransfer { tt7Bit, ttQuotedPrintable, ttBase64 };

// The transfer a UTF-8 text needs: 7bit for ASCII text whose lines fit 255 bytes, Base64 when more
// than a third of its bytes are 8-bit, quoted-printable otherwise.
MSMESSAGE_EXPORT TmsTextTransfer ChooseTextTransfer(std::string_view Text);

// True when Text holds no byte above 127.
MSMESSAGE_EXPORT bool IsAsciiText(std::string_view Text) noexcept;

// The lines of one header field: Label (such as "Subject: ") and Text. ASCII text is one line as it
// stands; other text becomes UTF-8 encoded words on lines of at most 76 characters, each line after
// the first beginning with a blank, and no character split between two words. ASCII text that
// holds "=?" is encoded too, so that no reader takes it for an encoded word.
MSMESSAGE_EXPORT std::vector<std::string> EncodeHeaderField(std::string_view Label,
                                                            std::string_view Text);

// The lines of one address of an address field: Label, the display name, " <" Address ">" and
// Trailer (a "," between addresses). A name in ASCII is written as given (the caller quotes it);
// any other becomes encoded words, folded as EncodeHeaderField folds. The address goes on a line of
// its own when it does not fit after the last word.
MSMESSAGE_EXPORT std::vector<std::string> EncodeAddressField(std::string_view Label,
                                                             std::string_view Name,
                                                             std::string_view Address,
                                                             std::string_view Trailer = {});

// The lines of a header that ends in a file name parameter: Head (such as "Content-Disposition:
// attachment") and the parameter Name with the value FileName. An ASCII name is one quoted
// parameter on the line. Any other is, with Charset2231, a charset parameter (Name*=utf-8''...,
// split into Name*0*, Name*1*, ... where it does not fit) and otherwise a quoted string of encoded
// words, the form older readers take; lines of at most 76 characters.
MSMESSAGE_EXPORT std::vector<std::string> EncodeFileNameField(std::string_view Head,
                                                              std::string_view Name,
                                                              std::string_view FileName,
                                                              bool Charset2231);

// The value of a Date header for the present moment in local time ("Tue, 03 Jun 2025 14:05:09
// +0200").
MSMESSAGE_EXPORT std::string MakeDateValue();

// A new, unique Message-ID value in angle brackets: a random part, "@" and the domain of
// SenderAddress, or the host name when that address has no usable domain.
MSMESSAGE_EXPORT std::string MakeMessageIdValue(std::string_view SenderAddress);

// True when Headers holds a header field of that name (any letter case).
MSMESSAGE_EXPORT bool HasHeaderField(const TStringList& Headers, std::string_view Name);

// A quoted-printable line whose last character is a blank or a tab with that character escaped
// (readers drop white space at the end of a line); a soft line break ends in "=" and stays.
MSMESSAGE_EXPORT std::string EscapeTrailingBlank(std::string_view Line);

// Base64 lines of 76 characters (57 bytes each) of the whole of Data; no line for empty data.
MSMESSAGE_EXPORT std::vector<std::string> Base64Lines(std::string_view Data);

// A display name and a mailbox address of a composed message.
struct MSMESSAGE_EXPORT TmsDraftAddress {
    // The display name and the mailbox address.
    std::string Name;
    std::string Address;
};

// One attachment of a composed message. An empty ContentType is taken from the file name's
// extension (GetFileContentType).
struct MSMESSAGE_EXPORT TmsDraftAttachment {
    // The file name (its file part is written), the content type and the bytes.
    std::string FileName;
    std::string ContentType;
    std::string Data;
};

// A mail message as plain values, every text in UTF-8 and of any length.
struct MSMESSAGE_EXPORT TmsDraft {
    // The sender, the recipients and the copy recipients.
    TmsDraftAddress From;
    std::vector<TmsDraftAddress> To;
    std::vector<TmsDraftAddress> CC;
    // The subject.
    std::string Subject;
    // Further header lines, written as they stand after the writer's own. A Date or Message-ID
    // line here is written instead of the one the writer would make.
    std::vector<std::string> Headers;
    // The body text; lines may end with LF, CR LF or CR.
    std::string Text;
    // The body text is HTML.
    bool Html = false;
    // The attachments, each written in Base64.
    std::vector<TmsDraftAttachment> Attachments;
};

// The text of the whole message, lines ended by CR LF: a text body alone, or a multipart/mixed of
// the text and the attachments. Date and Message-ID are added unless Headers holds them.
MSMESSAGE_EXPORT std::string ComposeMessage(const TmsDraft& Draft);

} // namespace ms
