#pragma once
// The pages' template filler. A template is text with placeholders:
//   {{ name }}       the variable's value as text, HTML-escaped;
//   {{ name|json }}  the variable's value as JSON that is safe inside a script element.
// Any other "{{" ... "}}" form, and a variable that was not given, is an error, so a page
// never goes out half filled.
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/JsonText.h"

namespace tavrix {

class WebTemplate {
public:
    explicit WebTemplate(std::string text);
    // The template in `file`; std::runtime_error when it cannot be read.
    static WebTemplate load(const std::filesystem::path& file);

    // The filled text; `variables` is an object of name to value. std::invalid_argument for
    // a malformed placeholder or a name missing from `variables`.
    std::string render(const Json& variables) const;

    // & < > " ' as character references.
    static std::string escapeHtml(std::string_view text);
    // The text of a value in a page: a text as it is, null as "", anything else as JSON.
    static std::string valueText(const Json& value);
    // JSON text in which "<", ">" and "&" are written as \u escapes, so it can neither end
    // the script element nor open a comment there.
    static std::string scriptJson(const Json& value);

private:
    std::string text_;
};

}  // namespace tavrix
