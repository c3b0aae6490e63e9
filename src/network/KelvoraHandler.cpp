/*
 * Checks cloud messages and carries them out on a meter. handleRequest splits a message into an
 * optional prefix and its "#" commands, checks them all, fetches announced payloads and only then
 * runs the commands in order. runCommand picks the helper call that fits a command, and checkResp
 * replaces some "#7" replies with ones built from this program's identity. Replies go out one by
 * one as they are ready, the first one framed by checkStarting if the message had a prefix.
 */
#include "network/KelvoraHandler.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <optional>

#include "UserInterface/requests/Utf8Text.h"
#include "foundation/BuildParams.h"
#include "foundation/Constants.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "links/ConnectionInterface.h"
#include "protocol/connectionHelper.h"

namespace tavrix {
namespace {

// Digits only, so signs, blanks and empty text fail. The limit of 18 digits keeps the later
// std::stoull from overflowing.
bool isDecimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and empty text gives one empty part, so back()
// on the result is valid.
std::vector<std::string> splitOn(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// The command up to and including its ";" (a line break after it is not part of the body).
std::string_view bodyOf(std::string_view command) {
    auto semicolon = command.find(';');
    return semicolon == std::string_view::npos ? command : command.substr(0, semicolon + 1);
}

std::string md5Upper(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02X", digest[i]);
        hex += two;
    }
    return hex;
}

// The "#9,6," payload's announced length.
std::size_t payloadLength(std::string_view command) {
    std::string_view body = bodyOf(command);
    // Drops the closing ";" before splitting: "#9,6,12;" gives "#9", "6" and "12", hence a length
    // of 12.
    auto fields = splitOn(body.substr(0, body.size() - 1), ',');
    const std::string& last = fields.back();
    if (!isDecimal(last)) throw CloudProtocolError("payload length is not a decimal number");
    unsigned long long n = std::stoull(last);
    // Checked before anything is read, so an announced length cannot make the handler collect more
    // than maxCloudPayload bytes.
    if (n > maxCloudPayload) throw CloudProtocolError("payload length too large");
    return static_cast<std::size_t>(n);
}

}  // namespace

// Takes the identity from the program's constants; the other constructor lets the caller supply
// it.
KelvoraHandler::KelvoraHandler(std::shared_ptr<connectionHelper> connection, std::string deviceSerial,
                               std::string devtype)
    : KelvoraHandler(std::move(connection), std::move(deviceSerial), std::move(devtype),
                     CloudIdentity{constants().HB642Serial, platformName(), constants().tavrixVersion,
                                   constants().kelvoraKey}) {}

KelvoraHandler::KelvoraHandler(std::shared_ptr<connectionHelper> connection, std::string deviceSerial,
                               std::string devtype, CloudIdentity identity)
    : devserial(std::move(deviceSerial)),
      devtype(std::move(devtype)),
      helper_(std::move(connection)),
      identity_(std::move(identity)) {}

// "ab;#1,S0;#4,4;" gives the prefix "ab" and the commands "#1,S0;" and "#4,4;". Empty pieces, as
// from "##", are dropped, so each command starts with "#" and holds no other.
std::pair<std::string, std::vector<std::string>> KelvoraHandler::split(const std::string& request) {
    auto first = request.find('#');
    if (first == std::string::npos) throw CloudProtocolError("the message holds no command");
    std::string prefix = request.substr(0, first);
    if (!prefix.empty() && prefix.back() == ';') prefix.pop_back();
    std::vector<std::string> commands;
    for (auto& piece : splitOn(std::string_view(request).substr(first + 1), '#'))
        if (!piece.empty()) commands.push_back("#" + piece);
    return {prefix, commands};
}

// Throws unless the text is exactly one command, ended by ";" with at most one line break behind
// it: "#1,S0;" passes, "#1,S0;x" does not. It runs before payloads are appended, since a payload
// would count as text after the end.
void KelvoraHandler::checkCommand(const std::string& command) {
    if (command.empty() || command[0] != '#' || command.find('#', 1) != std::string::npos)
        throw CloudProtocolError("not one meter command");
    auto semicolon = command.find(';');
    if (semicolon == std::string::npos) throw CloudProtocolError("a command without its end");
    std::string_view rest = std::string_view(command).substr(semicolon + 1);
    if (!(rest.empty() || rest == "\n" || rest == "\r\n" || rest == "\r"))
        throw CloudProtocolError("text after the end of a command");
    for (std::size_t i = 0; i < semicolon; ++i) {
        unsigned char c = static_cast<unsigned char>(command[i]);
        if (c < 0x20 || c == 0x7f) throw CloudProtocolError("a control character in a command");
    }
    std::string_view body = std::string_view(command).substr(0, semicolon + 1);
    // runCommand turns the last two fields into numbers, so "#4,4,10,20;" passes and "#4,4,10;" is
    // refused. The "?" form goes to the meter as text and needs no numbers.
    if (body.starts_with("#4,4,") && !body.ends_with(",?;")) {
        auto fields = splitOn(body.substr(0, body.size() - 1), ',');
        if (fields.size() != 4 || !isDecimal(fields[2]) || !isDecimal(fields[3]))
            throw CloudProtocolError("setup read fields are not decimal");
    }
    // Called only for its exceptions; handleRequest works the length out again when it reads the
    // payload.
    if (body.starts_with("#9,6,")) payloadLength(command);
}

// Frames a reply with the second and third characters of the prefix. For the prefix "X12", the
// text reply "#1,2;" becomes ">12#1,2;". A reply that does not end in ";" gets "<12" and its size
// in four bytes, lowest first, so 300 bytes are announced as 2C 01 00 00.
std::string KelvoraHandler::checkStarting(std::string_view pre, std::string_view resp) {
    if (pre.empty()) return std::string(resp);
    if (resp.empty()) throw std::invalid_argument("index out of range: empty reply");
    std::string framed;
    std::string_view id = pre.substr(1, std::min<std::size_t>(2, pre.size() - 1));
    if (resp.back() == ';') {
        framed = ">";
        framed += id;
        framed += resp;
        return framed;
    }
    framed = "<";
    framed += id;
    const auto n = static_cast<std::uint32_t>(resp.size());
    for (int i = 0; i < 4; ++i) framed.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    framed += resp;
    return framed;
}

std::string KelvoraHandler::checkResp(const std::string& request, const std::string& realResp) const {
    if (realResp.size() < 2) throw std::runtime_error("the meter's answer is too short");
    const std::string body(bodyOf(request));
    const bool query7 = body.starts_with("#7");
    // A refusal ends in "?" and one closing character, so the mark is the last but one; the size
    // check above makes this index valid.
    const bool refused = realResp[realResp.size() - 2] == '?';
    if (!refused && !query7) return realResp;
    if (body == "#7,GP;" && refused) return "#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;";
    const auto fields = splitOn(body, ',');
    if (body.starts_with("#7,MD,") && fields.size() == 3) {
        if (identity_.challengeKey.empty()) {
            logger().warning("Cloud challenge key not set");
            return realResp;
        }
        logger().info("calculating MD");
        // The last field still carries the ";", which is not part of the challenge: "#7,MD,abc;"
        // hashes the key, the meter's serial and "abc", in that order.
        std::string challenge = fields[2].substr(0, fields[2].size() - 1);
        return "#7,MD," + md5Upper(identity_.challengeKey + devserial + challenge) + ";";
    }
    const std::string word = devtype == "679" ? "KX" : "SN";
    const std::string head = "#7," + word;
    // Answered here even when the meter gave a reply of its own. Without a unit serial on linux,
    // "#7,SN,0;" yields "#7,SN,tavrix_linux,0," followed by the version and ",0;".
    if (body.starts_with(head + ",0")) {
        std::string unit;
        if (!identity_.unitSerial.empty()) {
            unit = "642";
        } else {
            unit = "tavrix_";
            if (identity_.system == "darwin") unit += "mac";
            else if (identity_.system == "linux") unit += "linux";
            else if (identity_.system == "windows") unit += "win";
        }
        std::string serial = identity_.unitSerial.empty() ? "0" : identity_.unitSerial;
        return head + "," + unit + "," + serial + "," + identity_.version + ",0;";
    }
    // "#7,SN,A,5;" has four fields and gets "#7,SN,A;", while "#7,SN,A;" has three and gets
    // "#7,SN,A,,;".
    if (body.starts_with(head + ",A")) return fields.size() > 3 ? head + ",A;" : head + ",A,,;";
    if (body.starts_with(head + ",F")) return head + ",OK;";
    return realResp;
}

// An empty optional means that the command has no answer by design; an answer that should have
// come but did not is an exception.
std::optional<std::string> KelvoraHandler::runCommand(const std::string& command) {
    auto link = helper_->connectionInterface();
    std::optional<std::string> reply;
    if (command == "#1,S0;" || command == "#1,S1;") {
        link->begin_transaction();
        try {
            link->write(command, link->defaultTimeout());
        } catch (...) {
            // The transaction has to end on the error path too, before the exception travels on.
            link->end_transaction();
            throw;
        }
        link->end_transaction();
        return std::nullopt;  // the meter does not answer these
    }
    std::string_view body = bodyOf(command);
    if (command == "#4,4;") {
        reply = helper_->loadSetup();
    } else if (command.starts_with("#4,4,") && !body.ends_with(",?;")) {
        auto fields = splitOn(body.substr(0, body.size() - 1), ',');
        // "#4,4,10,20;" calls loadSetup with 10 and 20; checkCommand has already made sure that
        // both are decimal.
        reply = helper_->loadSetup(CommandNumber(fields[fields.size() - 2]), CommandNumber(fields.back()));
    } else if (command.starts_with("#D,r") || command.starts_with("#D,z")) {
        reply = helper_->_readFolderData(command);
    } else if (command.starts_with("#3")) {
        reply = helper_->_read_spectrumBytes(true, 5000, command);
    } else {
        // Only replies on this path pass through checkResp; those of the helper calls above are
        // returned as they come.
        return checkResp(command, link->read_single(command, true, 15000));
    }
    if (!reply) throw std::runtime_error("the meter gave no answer");
    return *reply;
}

std::string KelvoraHandler::handleRequest(const std::string& request, CloudSocket* sock) {
    auto [prefix, commands] = split(request);
    // Nothing reaches the meter unless every command of the message is sound.
    for (const auto& command : commands) checkCommand(command);
    // Every announced payload is read before the first command runs: a payload that does not
    // come whole (a time-out, a closed or broken link) fails the whole message, and what is
    // left of it on the link must never be read as a new message.
    for (auto& command : commands) {
        if (!command.starts_with("#9,6,")) continue;
        std::size_t n = payloadLength(command);
        // Without a socket there is nowhere to read the payload from, so the message fails before
        // any command has run.
        if (!sock) throw CloudProtocolError("a payload without a socket");
        std::string payload;
        try {
            payload = n ? sock->recvExact(n) : std::string();
        } catch (const std::exception& e) {
            // Rethrown as another type on purpose: a time-out passed on as CloudReadError would
            // make dataLoop carry on and take the rest of the payload for a new message.
            throw CloudProtocolError(std::string("the payload did not come whole: ") + e.what());
        }
        if (!decodeUtf8(payload)) throw CloudProtocolError("the payload is not UTF-8");
        // Appended behind the ";", so the payload goes to the meter with its command, while bodyOf
        // still finds the command's own end.
        command += payload;
    }
    std::string all;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string& command = commands[i];
        logger().info(command);
        std::optional<std::string> reply = runCommand(command);
        if (!reply) continue;
        // Only the first command's reply is framed; if that command has no reply, the later ones
        // still go out unframed.
        if (i == 0 && !prefix.empty()) {
            // An empty reply makes checkStarting throw; it is logged, stays empty and is not sent
            // below.
            try {
                reply = checkStarting(prefix, *reply);
            } catch (const std::exception& e) {
                logger().info(BytesText{*reply}, prefix);
                logger().error(e.what());
            }
        }
        all += *reply;
        if (sock && !reply->empty()) {
            try {
                sock->sendAll(*reply);
            } catch (const CloudSendError& e) {
                logger().error(std::string("Socket error while sending response: ") + e.what());
                // A failed send skips the remaining commands of the message, so they do not reach
                // the meter.
                return "";
            }
        }
    }
    return all;
}

}  // namespace tavrix
