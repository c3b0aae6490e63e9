#pragma once
// The fields of an HTML form's body (application/x-www-form-urlencoded). Pages send a request
// as a form when its answer is a file for the browser's own download.
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

// The first non-empty value of the form field "payload".
std::optional<std::string> formPayload(std::string_view body);

}  // namespace tavrix
