#pragma once
// Text put into AppleScript sources the service hands to osascript.
#include <string>
#include <vector>

namespace tavrix {

// The inside of an AppleScript string literal: a backslash or a double quote gets a backslash.
std::string appleScriptEscaped(const std::string& text);

// A word for a POSIX shell: a non-empty word made only of ASCII letters, digits and
// @ % + = : , . / _ - stays as it is; any other goes in single quotes, each ' inside
// written as '"'"'.
std::string posixShellWord(const std::string& word);

// The AppleScript that runs `words` as one shell command with administrator rights: every
// word quoted for the shell, the command escaped for the script's string literal, so no
// character of a word can end the literal or the word.
std::string adminShellScript(const std::vector<std::string>& words);

}  // namespace tavrix
