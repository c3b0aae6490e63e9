#pragma once
// The Content-Disposition header of a file answer. File names come from meters and clients,
// so they may hold blanks, ";", quotes and characters outside ASCII.
#include <string>
#include <string_view>

namespace tavrix {

// "attachment; filename=\"<name>\"": the name as a quoted string ('"' and '\\' escaped, control
// characters dropped). A name with characters outside ASCII (UTF-8) also gets the form
// filename*=UTF-8''<percent-encoded name>, and its quoted form keeps "_" in place of each such
// character for clients that read only that.
std::string attachmentDisposition(std::string_view filename);

}  // namespace tavrix
