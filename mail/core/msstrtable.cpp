/*
 * Looks up message texts by number in a table fixed at compile time. FindStr runs a binary search
 * and reports a missing id as an empty optional; LoadStr builds on it and turns that into an empty
 * string. The search relies on the order of the table, which the compiler checks, and nothing here
 * changes at run time, so no setup or locking is needed.
 */
#include "msstrtable.h"

#include <algorithm>
#include <iterator>

namespace ms {

namespace {

// Text points to a string literal, which lives as long as the program; that lets the whole table
// be constexpr.
struct Entry {
    int Id;
    const char* Text;
};

// Socket error texts under 40000 + error number, then the mail library's messages from 57100.
// Kept sorted by id for the binary search below.
constexpr Entry Table[] = {
    {50000, "[0] No Error"},
    {50004, "[10004] Interrupted function call"},
    {50009, "[10009] Bad file number"},
    {50013, "[10013] Permission denied."},
    {50014, "[10014] Bad address"},
    {50022, "[10022] Invalid argument"},
    {50024, "[10024] Too many open files"},
    {50035, "[10035] Resource temporarily not available"},
    {50036, "[10036] Operation now in progress"},
    {50037, "[10037] Operation already in progress"},
    {50038, "[10038] Socket operation on non-socket"},
    {50039, "[10039] Destination address required"},
    {50040, "[10040] Message too long"},
    {50041, "[10041] Protocol wrong type for socket"},
    {50042, "[10042] Bad protocol option"},
    {50043, "[10043] Protocol not supported"},
    {50044, "[10044] Socket type not supported"},
    {50045, "[10045] Operation not supported"},
    {50046, "[10046] Protocol family not supported"},
    {50047, "[10047] Address family not supported by protocol family"},
    {50048, "[10048] Address already in use"},
    {50049, "[10049] Cannot assign requested address"},
    {50050, "[10050] Network is down"},
    {50051, "[10051] Network is unreachable"},
    {50052, "[10052] Network dropped connection or reset"},
    {50053, "[10053] Software caused connection abort"},
    {50054, "[10054] Connection reset by peer"},
    {50055, "[10055] No buffer space available"},
    {50056, "[10056] Socket is already connected"},
    {50057, "[10057] Socket is not connected"},
    {50058, "[10058] Can't send after socket shutdown"},
    {50059, "[10059] Too many references, can't splice"},
    {50060, "[10060] Connection timed out"},
    {50061, "[10061] Connection refused"},
    {50062, "[10062] Too many levels of symbolic links"},
    {50063, "[10063] File name too long"},
    {50064, "[10064] Host is down"},
    {50065, "[10065] No Route to Host"},
    {50066, "[10066] Directory not empty"},
    {50067, "[10067] Too many processes"},
    {50068, "[10068] Too many users"},
    {50069, "[10069] Disc Quota Exceeded"},
    {50070, "[10070] Stale NFS file handle"},
    {50071, "[10071] Too many levels of remote in path"},
    {50091, "[10091] Network subsystem is unavailable"},
    {50092, "[10092] WINSOCK DLL Version out of range"},
    {50093, "[10093] Successful WSAStartup() not yet performed"},
    {50094, "[10094] Graceful shutdown in progress"},
    {51001, "[11001] Host not found"},
    {51002, "[11002] Non-Authoritative Host not found"},
    {51003, "[11003] Non-Recoverable errors: FORMERR, REFUSED, NOTIMP"},
    {51004, "[11004] Valid name, no data record of requested type"},
    {57100, "The address of sender is required"},
    {57101, "At least one Recipient, CC or BCC must be entered"},
    {57106, "This is a multipart message in MIME format"},
    {57107, "Unable to retrieve headers"},
    {57108, "Missing required field: Content-Type"},
    {57109, "Cannot find closing boundary"},
    {57110, "Cannot find boundary"},
    {57111, "Error decoding the attachment"},
    {57115, "Newsgroup header is required"},
    {57116, "Subject header is required"},
};

// An entry in the wrong place stops the build here, as the binary search could otherwise miss it
// or its neighbours without a sign. Two entries with the same id pass this check; the search would
// then find the first of them.
static_assert(std::is_sorted(std::begin(Table), std::end(Table),
                             [](const Entry& a, const Entry& b) { return a.Id < b.Id; }));

} // namespace

std::optional<std::string> FindStr(int id) {
    // Gives the first entry whose id is not below the key: 57102 stops at 57106, and 57117 runs to
    // the end.
    auto it = std::lower_bound(std::begin(Table), std::end(Table), id,
                               [](const Entry& e, int key) { return e.Id < key; });
    // The end test comes first because the end iterator must not be dereferenced. An entry with
    // another id means a gap: 57106 is not 57102, so nothing is returned.
    if (it == std::end(Table) || it->Id != id)
        return std::nullopt;
    return std::string(it->Text);
}

// The caller cannot see from the result alone that an id is unknown, except that no entry in the
// table has an empty text; FindStr says it directly.
std::string LoadStr(int id) {
    return FindStr(id).value_or(std::string());
}

} // namespace ms
