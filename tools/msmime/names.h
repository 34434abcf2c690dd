#pragma once

// The JSON names of the library's enumerations, in the order of their values: decode writes them
// and encode reads them, so a message read back is the one written. The transfer encodings go by
// the library's own names (TransferEncodingNames).

namespace msmime {

inline constexpr const char* CharSetNames[] = {"us-ascii", "iso-8859-1", "iso-2022-jp"};
inline constexpr const char* EncodingNames[] = {"mime", "uu"};
inline constexpr const char* PriorityNames[] = {"low", "normal", "high"};

} // namespace msmime
