/*
 * Builds an AppleScript line that runs a command with administrator rights, quoting each word for
 * the shell first and then the joined command for the AppleScript string.
 */
#include "foundation/AppleScriptText.h"

#include <cstring>

namespace tavrix {

std::string appleScriptEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string posixShellWord(const std::string& word) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != '\0' && std::strchr("@%+=:,./_-", c) != nullptr);
    };
    // An empty word must become '' or the command would lose an argument.
    bool bare = !word.empty();
    for (char c : word) bare = bare && plain(c);
    if (bare) return word;
    std::string out = "'";
    for (char c : word) {
        // Single quotes cannot contain one, so they close, a double-quoted one follows, and they
        // reopen.
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    return out + "'";
}

std::string adminShellScript(const std::vector<std::string>& words) {
    std::string command;
    for (const auto& word : words) {
        if (!command.empty()) command += ' ';
        command += posixShellWord(word);
    }
    return "do shell script \"" + appleScriptEscaped(command) + "\" with administrator privileges";
}

}  // namespace tavrix
