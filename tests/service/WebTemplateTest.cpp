// The pages' template filler and the shipped templates.
#include <gtest/gtest.h>

#include <filesystem>

#include "service/web/WebTemplate.h"

namespace tavrix {
namespace {

TEST(WebTemplate, FillsTextEscapedAndJsonSafeForScripts) {
    struct Case {
        std::string text;
        Json variables;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"<p>{{ name }}</p>", {{"name", "a&b <i>\"x\" 'y'"}}, "<p>a&amp;b &lt;i&gt;&#34;x&#34; &#39;y&#39;</p>"},
        {"{{name}}|{{  name  }}", {{"name", "v"}}, "v|v"},
        {"{{ n }} {{ b }} {{ z }}", {{"n", 8000}, {"b", false}, {"z", nullptr}}, "8000 false "},
        {"{{ list }}", {{"list", Json::array({1, "<"})}}, "[1, &#34;&lt;&#34;]"},
        {"x = {{ v|json }};", {{"v", "</script><!--"}}, R"(x = "\u003c/script\u003e\u003c!--";)"},
        {"{{ v | json }}", {{"v", Json{{"a&b", nullptr}, {"u", "\u00e9\u2028"}}}}, R"({"a\u0026b": null, "u": "\u00e9\u2028"})"},
        {"{ single } {not a placeholder", {}, "{ single } {not a placeholder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WebTemplate(c.text).render(c.variables), c.expected);
    }
}

TEST(WebTemplate, RefusesWhatItCannotFillWhole) {
    const Json variables = {{"known", 1}};
    // The name known has a value, so the cases with a filter, a call or a missing end fail for
    // their form and not for an unknown name. Construction and rendering are in one expression, so
    // either of them may raise the error.
    for (const std::string text : {"{{ unknown }}", "{{ known", "{{ }}", "{{ known|upper }}", "{{ a.b }}", "{{ known() }}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(WebTemplate(text).render(variables), std::invalid_argument);
    }
    // A file that cannot be read is a different kind of error from a template that cannot be
    // filled.
    EXPECT_THROW(WebTemplate::load("/no/such/template.html"), std::runtime_error);
}

// Each shipped page uses every variable it is given: without any one of them it cannot be
// rendered, and with all of them it renders without a placeholder left.
TEST(WebTemplate, ShippedTemplatesUseEveryVariableTheyAreGiven) {
    const std::filesystem::path folder = std::string(TAVRIX_SOURCE_DIR) + "/assets/templates";
    const Json config = {{"app", Json::object()}, {"ui", Json::object()}};
    // The null values matter: public_ip and websocketPort are given as null and must count as
    // known, since only a missing name is refused.
    const std::vector<std::pair<std::string, Json>> pages = {
        {"loading.html", {{"version", "1.0"}}},
        {"index.html",
         {{"public_ip", nullptr},
          {"port", 8000},
          {"request_ip", "192.0.2.1"},
          {"version", "1.0"},
          {"config", config},
          {"client_type", "local"},
          {"session_authenticated", false},
          {"nowifi", true},
          {"serial", "UNKNOWN"},
          {"initial_device_count", 0},
          {"websocketPort", nullptr}}},
        {"login.html", {{"port", 8000}, {"version", "1.0"}, {"nowifi", true}}},
        {"files.html",
         {{"port", 8000},
          {"version", "1.0"},
          {"websocketPort", 8001},
          {"client_type", "local"},
          {"serial", "UNKNOWN"},
          {"session_authenticated", true},
          {"config", {{"ui", {{"darkMode", true}}}}}}},
        {"api/index.html", {{"version", "1.0"}}},
    };
    for (const auto& [name, variables] : pages) {
        SCOPED_TRACE(name);
        const WebTemplate page = WebTemplate::load(folder / name);
        const std::string text = page.render(variables);
        EXPECT_EQ(text.find("{{"), std::string::npos);
        for (const auto& [variable, value] : variables.items()) {
            // One name is taken out of a fresh copy each time, so exactly one is missing per
            // attempt; index.html is tried eleven times. A variable that the page does not use
            // would let the rendering succeed and fail the check.
            Json without = variables;
            without.erase(variable);
            EXPECT_THROW(page.render(without), std::invalid_argument) << variable;
        }
    }
}

}  // namespace
}  // namespace tavrix
