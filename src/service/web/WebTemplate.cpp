/*
 * Fills page templates by copying the text between placeholders and putting a converted value in
 * place of each one. render() makes a single pass and sends a value either through valueText() and
 * escapeHtml() or through scriptJson(). A bad placeholder throws, which discards the output built
 * so far.
 */
#include "service/web/WebTemplate.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavrix {
namespace {

// Strips blanks and tabs but not line breaks, so a placeholder broken over two lines is rejected
// as malformed.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

WebTemplate::WebTemplate(std::string text) : text_(std::move(text)) {}

WebTemplate WebTemplate::load(const std::filesystem::path& file) {
    // Binary mode keeps the file's line endings as they are.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Template not found: " + file.filename().string());
    std::ostringstream text;
    text << in.rdbuf();
    return WebTemplate(text.str());
}

// In "Hi {{ name }}!" open is 3 and close is 11, so inner is " name ", trimmed to "name". With the
// value "A&B" the result is "Hi A&amp;B!", and the scan resumes at 13. Inserted values are not
// scanned again, so a "{{" inside one stays plain text.
std::string WebTemplate::render(const Json& variables) const {
    std::string out;
    out.reserve(text_.size() + 1024);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text_.find("{{", pos);
        if (open == std::string::npos) {
            out.append(text_, pos, std::string::npos);
            return out;
        }
        out.append(text_, pos, open - pos);
        const std::size_t close = text_.find("}}", open + 2);
        if (close == std::string::npos) throw std::invalid_argument("Unclosed placeholder in template");
        std::string_view inner = trimmed(std::string_view(text_).substr(open + 2, close - open - 2));
        bool json = false;
        if (const auto bar = inner.find('|'); bar != std::string_view::npos) {
            // Everything after the first bar must be "json", so a chain such as "a|json|json" is
            // an error.
            if (trimmed(inner.substr(bar + 1)) != "json") throw std::invalid_argument("Unknown template filter");
            json = true;
            inner = trimmed(inner.substr(0, bar));
        }
        if (inner.empty()) throw std::invalid_argument("Empty placeholder in template");
        for (char c : inner)
            if (!isNameChar(c)) throw std::invalid_argument("Malformed placeholder in template");
        const std::string name(inner);
        if (!variables.is_object() || !variables.contains(name))
            throw std::invalid_argument("Template variable not given: " + name);
        const Json& value = variables.at(name);
        out += json ? scriptJson(value) : escapeHtml(valueText(value));
        pos = close + 2;
    }
}

// Works in one pass over the input, so the "&" of a reference just written is not escaped again.
// With both quotes covered, the result also fits inside a quoted attribute.
std::string WebTemplate::escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string WebTemplate::valueText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return toJsonText(value);
}

std::string WebTemplate::scriptJson(const Json& value) {
    // The writer already escapes everything outside ASCII (U+2028 and U+2029 included).
    const std::string text = toJsonText(value);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace tavrix
