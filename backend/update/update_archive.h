// The check an update archive passes before anything is stopped. The update
// script unpacks the .tar.gz with tar and copies the folder it finds over the
// installation; a link in that folder which leads out of it would be
// installed as a way out of the installation, for the program and for every
// later update to follow. So the archive is read here first, every gzip
// member and every tar header as tar reads them, and it is refused when it
//   - cannot be read to its end (bad gzip data or checksum, a truncated or
//     damaged tar header, data after the last gzip member);
//   - holds a name that is absolute or has a ".." part;
//   - holds a symbolic link whose target is absolute, or leaves the top
//     folder the link lies in when it is followed (through the archive's
//     other links, as the system would); a link at the top level must stay
//     inside the archive;
//   - holds a hard link whose target is absolute, has a ".." part or lies in
//     another top folder (a hard link to a symbolic link is that link again,
//     checked where the hard link lies);
//   - holds an entry below a symbolic link of the archive, or a link's name
//     twice;
//   - holds an entry of a kind an update has no use for (devices, pipes,
//     sparse files, volume headers) or meta data tar would read differently
//     (two long names or extended headers for one entry, a global header
//     that names or sizes entries, a link or folder with data);
//   - is beyond the bounds an update needs (entries, unpacked bytes).
// Every refusal is an AppError with status 502 and a message that names the
// entry. Reading the entries is tar_gz_reader.h's part; the link rules are
// this module's. Keeps no state.
#pragma once

#include <filesystem>

namespace halvane {

void check_update_archive(const std::filesystem::path& file);

}  // namespace halvane
