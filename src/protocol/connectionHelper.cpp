/*
 * Asks a meter for its identity, live values, spectra, setups and files over one link, and cuts
 * the answers into plain values. Questions run inside guarded, and parts that differ by model go
 * to do_ methods that subclasses replace. Single exchanges use read_singleStr, while exchanges of
 * several steps hold the link in a transaction and use plain write and read. Bulk answers are read
 * head first: parse_first finds the announced count, askedBytes the length asked, and bulkBody
 * collects the data. The constructor reads the serial, which deleteFile later needs.
 */
#include "protocol/connectionHelper.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Measurement/MeasurementMapFactory.h"
#include "foundation/LoggerClass.h"
#include "links/LinkErrors.h"
#include "protocol/FileHeader.h"
#include "protocol/FolderListingInterface.h"

namespace tavrix {

using namespace std::chrono_literals;

namespace {

// Guards the pointer behind installedListing, which setFolderListing replaces and folderListing
// copies.
std::mutex listingMutex;

// Callers must hold listingMutex, since the reference leads straight to the shared pointer. It is
// null until setFolderListing installs something. As a function-local static it is built on first
// use and does not depend on initialisation order between source files.
std::shared_ptr<FolderListingInterface>& installedListing() {
    static std::shared_ptr<FolderListingInterface> listing;
    return listing;
}

// Hands out a copy of the pointer, so the listing stays alive for its user even if another one is
// installed meanwhile. The lock is held for the copy and not during the use.
std::shared_ptr<FolderListingInterface> folderListing() {
    std::lock_guard lock(listingMutex);
    return installedListing();
}

bool startsWith(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

// The cast matters where char is signed: byte 0xFF would otherwise become a huge unsigned value
// instead of 255. An index past the end throws std::out_of_range, so a short answer cannot be read
// beyond its last byte.
unsigned byteAt(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes.at(i));
}

// Each byte the character with the same code, as UTF-8 for the log files.
std::string latin1Text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // Codes from 0x80 up need two UTF-8 bytes: the upper two bits go into the first and
            // the lower six into the second. For example, 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string twoDecimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The byte count of a parsed bulk head as a number of bytes.
long long byteCount(const BulkHead& head) {
    // parse_first leaves text here when the count field was no number. The failure is raised at
    // this point, where the count is needed.
    if (const auto* text = std::get_if<std::string>(&head.incoming_bytes))
        throw std::invalid_argument("invalid literal for int() with base 10: '" + *text + "'");
    long long count = std::get<long long>(head.incoming_bytes);
    // A negative count must stop here, because the callers cast the result to std::size_t, where
    // -1 would become an enormous length.
    if (count < 0) throw std::runtime_error("invalid byte count " + std::to_string(count));
    return count;
}

// The most bytes worth keeping of the answer to a bulk read "#D,<k>,<disk>,<address>,<position>,<length>;":
// the length asked, and the pad byte a meter puts in front of data read from an odd position.
// None for a command of another form (the upper-case probes ask no length).
std::optional<std::size_t> askedBytes(const std::string& command) {
    if (!startsWith(command, "#D,r,") && !startsWith(command, "#D,z,")) return std::nullopt;
    std::vector<long long> numbers;
    // Starts at the second comma, behind the kind letter. "#D,r,0,100,512,32;" gives the numbers
    // 0, 100, 512 and 32: disk, address, position and length.
    std::size_t start = command.find(',', command.find(',') + 1);
    while (start != std::string::npos) {
        const std::size_t end = command.find_first_of(",;", start + 1);
        if (end == std::string::npos) return std::nullopt;
        long long value = 0;
        const char* first = command.data() + start + 1;
        const auto [ptr, ec] = std::from_chars(first, command.data() + end, value);
        // The number must fill its field completely. An empty, blank, negative or overflowing
        // field means that no length can be derived from the command.
        if (ec != std::errc() || ptr != command.data() + end || value < 0) return std::nullopt;
        numbers.push_back(value);
        start = command[end] == ',' ? end : std::string::npos;
    }
    if (numbers.size() != 4) return std::nullopt;
    // Position 512 with length 32 allows 32 bytes, and position 513 allows 33 because of the pad
    // byte.
    return static_cast<std::size_t>(numbers[3]) + static_cast<std::size_t>(numbers[2] % 2);
}

// The body of a bulk answer announcing `count` bytes, `body` being what came with its head.
// At most `keep` bytes are kept; the others (a meter may announce far more than was asked)
// are read and dropped, so they neither fill memory nor reach the next exchange. `readMore`
// gives the next bytes, empty when the link has no more.
std::string bulkBody(std::string body, std::size_t count, std::size_t keep,
                     const std::function<std::string()>& readMore, const char* who) {
    // Afterwards `keep` is at most `count`, while `seen` goes on counting the bytes that are
    // dropped. With count 100, keep 40 and 30 bytes in hand, a chunk of 50 adds 10 to the body and
    // raises seen to 80; a chunk of 20 then ends the loop with 40 bytes kept.
    keep = std::min(keep, count);
    std::size_t seen = body.size();
    if (body.size() > keep) body.resize(keep);
    while (seen < count) {
        const std::string chunk = readMore();
        // An empty chunk ends the reading early, so the body may be shorter than announced. A
        // caller that cannot accept this must let `readMore` throw.
        if (chunk.empty()) break;
        seen += chunk.size();
        if (body.size() < keep) body.append(chunk, 0, std::min(chunk.size(), keep - body.size()));
    }
    // The last chunk may run past `count`, so this can also be true when everything announced was
    // to be kept.
    if (seen > keep)
        logger().warning(std::string(who) + ": dropped " + std::to_string(seen - keep) + " bytes beyond the " +
                         std::to_string(keep) + " kept of the announced " + std::to_string(count));
    return body;
}

// The bytes of a bulk answer that are read: what its head announced, but never more than the
// command asked for. A meter announcing more would otherwise hold its link for as long as it
// likes to send; what it sends beyond is dropped by dropUnasked.
std::size_t bytesToRead(std::size_t announced, std::size_t asked, const char* who) {
    if (announced <= asked) return announced;
    logger().warning(std::string(who) + ": announced " + std::to_string(announced) + " bytes, more than the " +
                     std::to_string(asked) + " asked; the rest is not read");
    return asked;
}

// A bulk answer's head must end within a few hundred bytes.
void checkHeadLength(const std::string& received, std::size_t limit) {
    // Once the ';' is there the length no longer matters, since body bytes may have come with the
    // head. Before that, the limit stops a stream without ';' from filling memory.
    if (received.find(';') == std::string::npos && received.size() > limit)
        throw std::runtime_error("bulk answer head longer than " + std::to_string(limit) + " bytes");
}

// A one-value query's head as its answer repeats it: "#1,W" for "#1,W?;", "#7,UN," for
// "#7,UN;".
std::string oneValueHead(const std::string& command) {
    // The command must not be empty and must end in ';'. In the "?;" form the value follows the
    // letter directly; in the other form a comma stands between them and is part of the head, so
    // oneValue can cut right behind it.
    if (command.size() >= 2 && command.compare(command.size() - 2, 2, "?;") == 0)
        return command.substr(0, command.size() - 2);
    return command.substr(0, command.size() - 1) + ",";
}

// Switches the meter's I/O log lines on again when a bulk read ends, however it ends.
class LogReenabler {
public:
    // Created before disable is called, so that an exit between the two also leaves the log
    // switched on. Copying is forbidden because a copy's destructor would switch the log on too
    // early.
    explicit LogReenabler(LogEnabler& e) : e_(e) {}
    ~LogReenabler() { e_.enable(); }
    LogReenabler(const LogReenabler&) = delete;
    LogReenabler& operator=(const LogReenabler&) = delete;

private:
    // Held by reference, so the switch must outlive this object. The bulk reads pass the one that
    // logCondition_ keeps alive.
    LogEnabler& e_;
};

// Thrown where an answer is neither the expected acceptance nor the expected refusal.
const char* const unexpectedResponse = "unexpected response";

}  // namespace

// ---------------------------------------------------------------- CommandNumber

long long CommandNumber::value() const {
    // Each number that comes as a CommandNumber is checked here before it enters a command. One
    // built from a number relies on valid_, and one built from text must be plain digits without a
    // leading zero: "0" and "512" pass, while "", "007", "+5" and "5;" throw. Text therefore
    // cannot add a field to a command or end it early.
    if (!isText_) {
        if (!valid_) throw std::invalid_argument("invalid number field " + std::to_string(number_));
        return number_;
    }
    bool canonical = !text_.empty() &&
                     std::all_of(text_.begin(), text_.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                     (text_.size() == 1 || text_[0] != '0');
    long long v = 0;
    if (canonical) {
        // Digits alone are not enough: a number beyond the long long range, such as twenty nines,
        // is refused here.
        auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
        canonical = ec == std::errc() && end == text_.data() + text_.size();
    }
    if (!canonical) throw std::invalid_argument("invalid number field " + bytesRepr(text_));
    return v;
}

// Writes the checked number anew instead of passing on the text given, so an invalid one throws
// while the command is still being built.
std::string CommandNumber::text() const { return std::to_string(value()); }

// ---------------------------------------------------------------- frame

HelperTiming HelperTiming::real() {
    // steady_clock does not jump when the system time is set, which the deadlines computed from
    // now() depend on.
    return {[](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
            [] { return std::chrono::steady_clock::now(); }};
}

// A missing switch is replaced by the shared default, so logCondition_ can be dereferenced without
// a check, provided that default exists. Subclass overrides are not active while this constructor
// runs, so nothing called from here may count on them.
connectionHelper::connectionHelper(std::shared_ptr<ConnectionInterface> connectionInterface,
                                   LogEnablerPtr logController, HelperTiming timing)
    : link_(std::move(connectionInterface)),
      logCondition_(logController ? std::move(logController) : defaultLogEnabler()),
      timing_(std::move(timing)) {
    if (!link_) throw std::invalid_argument("connectionHelper needs a link");
    // This talks to the meter, so the link must be ready before a helper is built. The serial is
    // kept for deleteFile, which refuses to work when it is unknown.
    serial_ = serialQuery();
}

// Helpers built without a switch share this one, so a bulk read that disables it on one helper
// does so for the others as well.
const LogEnablerPtr& connectionHelper::defaultLogEnabler() {
    static const LogEnablerPtr shared = std::make_shared<LogEnabler>();
    return shared;
}

// Sets the listing for all helpers in the process. A deletion already running keeps the listing it
// copied, and passing null makes later deletions throw.
void connectionHelper::setFolderListing(std::shared_ptr<FolderListingInterface> listing) {
    std::lock_guard lock(listingMutex);
    installedListing() = std::move(listing);
}

// typeid looks at the object's actual class, so a subclass appears under its own name.
// "tavrix::KX677ConnectionHelper" is cut to "KX677ConnectionHelper". If demangling fails, the
// mangled name is used instead.
std::string connectionHelper::className() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    // __cxa_demangle allocates its result with malloc, so it must be released with free, which
    // also accepts null.
    std::free(demangled);
    if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
    return name;
}

// Keeps the link for one caller while `body` runs and ends the transaction whether it returns or
// throws. begin_transaction stands outside the try, since there is nothing to end if it fails. The
// body must use plain write and read: read_singleStr takes the link's lock itself.
template <class F>
auto connectionHelper::inTransaction(F&& body) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    link().begin_transaction();
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (...) {
            link().end_transaction();
            throw;
        }
        link().end_transaction();
    } else {
        // The optional holds the result while the transaction is ended, and spares R a default
        // constructor.
        std::optional<R> result;
        try {
            result.emplace(body());
        } catch (...) {
            link().end_transaction();
            throw;
        }
        link().end_transaction();
        return std::move(*result);
    }
}

// ---------------------------------------------------------------- answer cutting

std::vector<std::string> connectionHelper::splitFields(std::string_view text, char separator) {
    // The result has at least one field, so front() and back() may be used on it without a check.
    // An empty text gives one empty field, "a,,b" gives three fields, and "a," gives two with the
    // last one empty.
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            fields.emplace_back(text.substr(start));
            return fields;
        }
        fields.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Meant for the closing ';' but removes the last character whatever it is, so it must be applied
// once per answer. An empty text stays empty, where size() - 1 would wrap around.
std::string connectionHelper::withoutLast(std::string_view text) {
    return std::string(text.substr(0, text.empty() ? 0 : text.size() - 1));
}

// Looks at the character before the last, so "#D,d,?;" is a refusal and "#D,d;" is not. An answer
// under two characters does not count as one.
bool connectionHelper::isRefusal(std::string_view answer) {
    return answer.size() >= 2 && answer[answer.size() - 2] == '?';
}

// Surrounding blanks are ignored and the rest must be one complete number: " 42 " gives 42, while
// "", "12a" and a value beyond long long throw std::invalid_argument.
long long connectionHelper::wholeNumber(std::string_view text) {
    std::string_view t = text;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    // std::from_chars accepts a minus sign but no plus, so "+42" needs this step.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        throw std::invalid_argument("invalid literal for int() with base 10: " + bytesRepr(text).substr(1));
    return v;
}

std::string connectionHelper::listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

// A comma separates fields, ';' ends a command and '#' begins one, so a name holding any of them
// would change the command it is put into. The cast keeps bytes from 128 up out of the control
// range where char is signed, so UTF-8 names pass.
bool connectionHelper::isUnsafeName(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return ch == ',' || ch == ';' || ch == '#' || c < 32 || c == 127;
    });
}

// Cuts by position and does not check that the answer belongs to the command; the callers do that
// first. For "#1,W?;" the head is 4 characters long, so "#1,W2.10;" gives "2.10". An answer no
// longer than its head gives an empty value.
std::string connectionHelper::oneValue(const std::string& command, const std::string& answer) {
    std::size_t head = oneValueHead(command).size();
    if (answer.size() <= head) return {};
    return answer.substr(head, answer.size() - head - 1);
}

// Returns the whole answer with its head and closing ';', so a caller still has to cut it with
// oneValue or splitFields.
std::string connectionHelper::askOneValue(const std::string& command, int timeout) {
    return acceptOneValue(command, link().read_singleStr(command, true, timeout));
}

std::string connectionHelper::acceptOneValue(const std::string& command, const std::string& answer) {
    // The head is compared, not the value, so a refusal that repeats the head is let through.
    // Callers must look for '?' themselves where it matters.
    if (startsWith(answer, oneValueHead(command))) return answer;
    // A late answer of another question: drop whatever else is queued behind it.
    clear_queue();
    throw std::runtime_error("answer " + bytesRepr(answer) + " does not belong to " + command);
}

// Takes the last two fields of the answer, skips three characters in each and reads the rest as
// seconds. The exchange stands outside the try, so a link failure leaves this method while an
// unreadable answer gives an empty list.
std::vector<int> connectionHelper::rollingTimesFromFields(const std::string& command) {
    std::string answer = link().read_singleStr(command);
    try {
        auto pieces = splitFields(withoutLast(answer));
        std::size_t first = pieces.size() > 2 ? pieces.size() - 2 : 0;
        std::vector<int> times;
        for (std::size_t i = first; i < pieces.size(); ++i) {
            // A field under four characters has nothing behind the part skipped. One bad field
            // empties the whole list, so a caller does not mistake a single interval for both.
            if (pieces[i].size() < 4) return {};
            long long seconds = wholeNumber(std::string_view(pieces[i]).substr(3));
            if (seconds < INT_MIN || seconds > INT_MAX) return {};
            times.push_back(static_cast<int>(seconds));
        }
        return times;
    } catch (const std::exception&) {
        return {};
    }
}

// ---------------------------------------------------------------- identity, status, live

bool connectionHelper::clear_queue() {
    return guarded("clear_queue", [&] { link().clear_queue(); });
}

// The same command is written twice in one transaction, so no other exchange can come between the
// two. No answer is read, so success here does not tell whether the meter accepted it; get_status
// can be asked for that.
bool connectionHelper::set_measurement_active(bool turn_on) {
    return guarded("set_measurement_active", [&] {
        inTransaction([&] {
            const std::string command = turn_on ? "#1,S1;" : "#1,S0;";
            link().write(command, link().defaultTimeout());
            link().write(command, link().defaultTimeout());
        });
    });
}

// Asks again after a second until a usable serial arrives, so the call, and with it the
// constructor, lasts as long as the meter refuses. Another way out is an exception from the link.
// An answer with a different head belongs to an earlier question, and the queue is cleared before
// the next try.
std::optional<std::string> connectionHelper::serialQuery() {
    return guarded("get_serial", [&]() -> std::string {
        while (true) {
            std::string answer = link().read_singleStr("#1,N?;");
            if (startsWith(answer, "#1,N")) {
                std::string value = oneValue("#1,N?;", answer);
                // A serial names the meter in every answer, log line and file: one holding a
                // control character is no serial, and is asked again like a refusal.
                const bool control = std::any_of(value.begin(), value.end(), [](char ch) {
                    return static_cast<unsigned char>(ch) < 32 || ch == 127;
                });
                if (control) logger().warning("get_serial: refused serial " + bytesRepr(value));
                else if (value != "?") return value;
            } else {
                clear_queue();
            }
            sleepFor(1s);
        }
    });
}

// Asks the meter anew and leaves serial_ as the constructor set it. Without a serial the result is
// an empty string.
std::string connectionHelper::get_serial() { return serialQuery().value_or(""); }

std::optional<long long> connectionHelper::getMemorySize() {
    return guarded("getMemorySize", [&] { return wholeNumber(oneValue("#7,NS;", askOneValue("#7,NS;"))); });
}

std::optional<std::string> connectionHelper::getFirmware() {
    return guarded("getFirmware", [&] { return oneValue("#1,W?;", askOneValue("#1,W?;")); });
}

std::optional<std::string> connectionHelper::getDeviceName() {
    return guarded("getDeviceName", [&]() -> std::optional<std::string> {
        std::string answer = askOneValue("#7,UN;");
        std::string name = oneValue("#7,UN;", answer);
        // A '#' begins a message, so one inside the name means that the text is not a plain name.
        // The result is then empty rather than a damaged name; bytes from 128 up are allowed.
        bool garbled = std::any_of(name.begin(), name.end(), [](char ch) {
            return ch == '#' || static_cast<unsigned char>(ch) < 32;
        });
        if (garbled) {
            logger().warning("getDeviceName: garbled response detected: " + bytesRepr(answer));
            return std::nullopt;
        }
        return name;
    });
}

std::optional<long long> connectionHelper::getFreeMemory() {
    return guarded("getFreeMemory", [&] { return wholeNumber(oneValue("#7,NF;", askOneValue("#7,NF;"))); });
}

std::optional<long long> connectionHelper::getBattery() {
    return guarded("getBattery", [&] {
        // The value may hold several fields and the first one is the number wanted: "#7,BS,85,1;"
        // gives 85.
        return wholeNumber(splitFields(oneValue("#7,BS;", askOneValue("#7,BS;"))).front());
    });
}

std::optional<std::string> connectionHelper::getIntegrationPeriod() {
    return guarded("getIntegrationPeriod", [&] { return oneValue("#1,D?;", askOneValue("#1,D?;")); });
}

std::optional<std::string> connectionHelper::getSpectrumType() {
    return guarded("getSpectrumType", [&] { return oneValue("#1,M?;", askOneValue("#1,M?;")); });
}

// A refused question counts as state "0", the state in which recordingPaths reports no files. An
// answer with a foreign head throws instead, so it is not taken for an idle meter.
std::string connectionHelper::measurementState() {
    std::string answer = askOneValue("#1,S?;");
    return isRefusal(answer) ? "0" : oneValue("#1,S?;", answer);
}

std::optional<std::string> connectionHelper::get_status() {
    return guarded("get_status", [&] { return measurementState(); });
}

std::optional<std::string> connectionHelper::getValues() {
    return guarded("getValues", [&] { return do_getValues(); });
}

// The answer goes back uncut, so its reader must know which letters this model asks for.
// Subclasses with other letters replace the whole query.
std::string connectionHelper::do_getValues() {
    return link().read_singleStr("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;");
}

std::optional<std::string> connectionHelper::getAveragedValues() {
    return guarded("getAveragedValues",
                   [&] { return link().read_singleStr("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;"); });
}

std::optional<std::string> connectionHelper::getGeneralValues() {
    return guarded("getGeneralValues", [&] { return link().read_singleStr("#1;"); });
}

std::optional<std::string> connectionHelper::readVibrations() {
    return guarded("readVibrations", [&]() -> std::optional<std::string> {
        // Comparing with true stops here both when the meter is in another mode and when the mode
        // could not be found out.
        if (isInVibrationsMode() != true) return std::nullopt;
        std::string command = "#2,";
        // Letters X and Y would build "#2,X,Y,?;": each letter brings its own comma, and the
        // closing "?;" follows the last one.
        for (char letter : MeasurementMapFactory::create(_type, true)->letters()) {
            command += letter;
            command += ',';
        }
        return link().read_singleStr(command + "?;");
    });
}

std::optional<bool> connectionHelper::isInVibrationsMode() {
    return guarded("isInVibrationsMode", [&] { return do_isInVibrationsMode(); });
}

// Answers without asking the meter, so readVibrations gives nothing for a model that does not
// replace this.
bool connectionHelper::do_isInVibrationsMode() { return false; }

std::optional<std::vector<int>> connectionHelper::get_rolling_times() {
    return guarded("get_rolling_times", [&] { return do_get_rolling_times(); });
}

std::vector<int> connectionHelper::do_get_rolling_times() { return {}; }

// Keeps the third and fourth fields, the disk and then the folder address: "#D", "d", "0", "512"
// and more give {"0", "512"}. Both bounds are limited to the number of fields, so a short answer
// gives fewer than two items and callers must check the size before using them.
std::vector<std::string> connectionHelper::diskPair(const std::string& command) {
    auto fields = splitFields(link().read_singleStr(command));
    return std::vector<std::string>(fields.begin() + std::min<std::size_t>(2, fields.size()),
                                    fields.begin() + std::min<std::size_t>(4, fields.size()));
}

std::optional<std::vector<std::string>> connectionHelper::getWorkingDisk() {
    return guarded("getWorkingDisk", [&] { return diskPair("#D,d,?;"); });
}

std::optional<std::vector<std::string>> connectionHelper::getSetupDisk() {
    return guarded("getSetupDisk", [&] { return diskPair("#D,s,?;"); });
}

bool connectionHelper::applySetup(const std::string& setupName) {
    return guarded("applySetup", [&] {
               // The name becomes a field of the command below, so it is checked before anything
               // is sent.
               if (isUnsafeName(setupName)) {
                   logger().error("applySetup: refused setup name " + bytesRepr(setupName));
                   return false;
               }
               // Any answer that is not a refusal counts as applied.
               return !isRefusal(link().read_singleStr("#7,LS," + setupName + ";", true, 20000));
           })
        .value_or(false);
}

std::optional<std::chrono::local_seconds> connectionHelper::getDeviceTime() {
    return guarded("getDeviceTime", [&] {
        auto fields = splitFields(askOneValue("#7,RT;"));
        if (fields.size() < 8) throw std::runtime_error("device time answer has fewer than six fields");
        // The six fields run hour, minute, second, day, month, year. When the year ends the answer
        // it still carries the ';', which the next step takes off before the numbers are read.
        std::vector<std::string> kept(fields.begin() + 2, fields.begin() + 8);
        if (!kept.back().empty() && kept.back().back() == ';') kept.back().pop_back();
        long long n[6];
        for (int i = 0; i < 6; ++i) n[i] = wholeNumber(kept[i]);
        using namespace std::chrono;
        // The limits only keep the narrowing casts defined; they do not repair a value. Month 300
        // becomes 100 and still fails date.ok(), and the year is tested below in its original
        // form.
        const year_month_day date{year(static_cast<int>(std::clamp(n[5], 0LL, 100000LL))),
                                  month(static_cast<unsigned>(std::clamp(n[4], 0LL, 100LL))),
                                  day(static_cast<unsigned>(std::clamp(n[3], 0LL, 100LL)))};
        // date.ok() also refuses days that the month does not have, such as 31 in month 4, or 29
        // in month 2 outside a leap year.
        if (n[5] < 1 || n[5] > 9999 || !date.ok() || n[0] < 0 || n[0] > 23 || n[1] < 0 || n[1] > 59 ||
            n[2] < 0 || n[2] > 59)
            throw std::runtime_error("device time is not a valid date and time");
        return local_days(date) + hours(n[0]) + minutes(n[1]) + seconds(n[2]);
    });
}

// ---------------------------------------------------------------- spectrum reads

std::optional<bool> connectionHelper::isSpectrumInResponse(std::string_view data) {
    return guarded("isSpectrumInResponse", [&] { return do_isSpectrumInResponse(data); });
}

// Despite the name, true means that the answer holds no spectrum: its fourth byte is a blank or
// zero. The readers stop with an empty result then. An answer under four bytes has no such byte
// and throws.
bool connectionHelper::do_isSpectrumInResponse(std::string_view data) {
    unsigned marker = byteAt(data, 3);
    return marker == 32 || marker == 0;
}

std::optional<SpectrumList> connectionHelper::read_spectrum(bool add_to_Log, int timeout,
                                                           const std::string& command) {
    return guarded("read_spectrum", [&] { return do_read_spectrum(add_to_Log, timeout, command); });
}

SpectrumList connectionHelper::do_read_spectrum(bool add_to_Log, int timeout, const std::string& command) {
    auto values = _read_spectrum(add_to_Log, timeout, command);
    // The values are required, while separation and FFT flag come from separate later exchanges
    // and may stay empty without costing the values already read.
    if (!values) throw std::runtime_error("no spectrum values");
    SpectrumList list{std::move(*values), {}, {}};
    list.fftSeparation = getFFTSeparation();
    list.isFFT = isSpectrumFFT();
    return list;
}

std::optional<bool> connectionHelper::isSpectrumFFT() {
    return guarded("isSpectrumFFT", [&] { return do_isSpectrumFFT(); });
}

bool connectionHelper::do_isSpectrumFFT() { return false; }

std::optional<double> connectionHelper::getFFTSeparation() {
    return guarded("getFFTSeparation", [&] { return do_getFFTSeparation(); });
}

double connectionHelper::do_getFFTSeparation() { return 0.0; }

std::optional<std::vector<double>> connectionHelper::_read_spectrum(bool add_to_Log, int timeout,
                                                                   const std::string& command) {
    return guarded("_read_spectrum", [&] {
        auto answer = _read_spectrumBytes(add_to_Log, timeout, command);
        if (!answer) throw std::runtime_error("no spectrum answer");
        std::vector<double> values;
        // An answer with another head gives an empty list, the same result as a meter without a
        // spectrum. Only the checks further down treat an answer as broken.
        if (!startsWith(*answer, "#3;")) return values;
        if (isSpectrumInResponse(*answer) == true) {
            logger().warning("no spectrum");
            return values;
        }
        // The head is "#3;", the marker byte and two count bytes. The check must come before the
        // subtraction below, which would wrap around for a shorter answer.
        if (answer->size() < 6) throw std::runtime_error("spectrum answer shorter than its head");
        if ((answer->size() - 6) % 2 != 0) throw std::runtime_error("spectrum answer has an odd byte count");
        for (std::size_t offset = 6; offset < answer->size(); offset += 2) {
            // The low byte comes first, and the cast to 16 bits restores the sign before the
            // division. Bytes 0x10 0x27 are 10000 and give 100.0; bytes 0x9C 0xFF are -100 and
            // give -1.0.
            auto raw = static_cast<std::int16_t>(byteAt(*answer, offset) | (byteAt(*answer, offset + 1) << 8));
            values.push_back(raw / 100.0);
        }
        if (add_to_Log) {
            std::string text = "[";
            for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + formatFloat(values[i]);
            logger().infoType("readWrite", "spectrum: ", text + "]");
        }
        return values;
    });
}

std::optional<std::string> connectionHelper::_read_spectrumBytes(bool add_to_Log, int timeout,
                                                                 const std::string& command) {
    return guarded("_read_spectrumBytes", [&] {
        return inTransaction([&] {
            std::string answer;
            // An empty chunk throws, so the loops below cannot go on turning without receiving
            // anything.
            auto readMore = [&](int readTimeout) {
                std::string chunk = link().read(readTimeout);
                if (chunk.empty()) throw std::runtime_error("spectrum read returned no data");
                answer += chunk;
            };
            link().write(command, defaultWriteTimeout, add_to_Log);
            while (answer.size() < 3) readMore(timeout);
            if (!startsWith(answer, "#3;")) return answer;
            // Tested before the count is awaited: an answer marked as empty is returned here
            // without waiting for bytes 4 and 5.
            if (isSpectrumInResponse(answer) == true) {
                logger().warning("no spectrum");
                return answer;
            }
            while (answer.size() < 6) readMore(timeout);
            logger().infoType("readWrite", "data[4]: " + std::to_string(byteAt(answer, 4)) +
                                               ", data[5]: " + std::to_string(byteAt(answer, 5)));
            // The count has its low byte first and does not include the six head bytes. Values 66
            // and 0 give 6 + 66 = 72 bytes in total, which _read_spectrum turns into 33 values.
            const std::size_t total = 6 + byteAt(answer, 4) + 256 * byteAt(answer, 5);
            while (answer.size() < total) readMore(1000);
            if (answer.size() > total)
                throw std::runtime_error("spectrum answer longer than its count: " +
                                         std::to_string(answer.size()) + " of " + std::to_string(total) +
                                         " bytes");
            return answer;
        });
    });
}

// ---------------------------------------------------------------- setup transfer

std::optional<std::string> connectionHelper::downloadSetup() {
    return guarded("downloadSetup", [&]() -> std::optional<std::string> {
        logger().info("downloadSetup: calling loadSetup");
        auto answer = loadSetup();
        if (!answer) {
            logger().error("downloadSetup: loadSetup returned None");
            return std::nullopt;
        }
        logger().info("downloadSetup: loadSetup returned " + std::to_string(answer->size()) + " bytes");
        // The first nine bytes are the head of the meter's answer, which loadSetup includes in its
        // result. They are replaced by the file header, and an answer of nine bytes or fewer
        // leaves the header alone.
        return FileHeader::bytes() + (answer->size() > 9 ? answer->substr(9) : std::string());
    });
}

std::optional<std::string> connectionHelper::loadSetup(const CommandNumber& offset,
                                                       const std::optional<CommandNumber>& length) {
    return guarded("loadSetup", [&] {
        // The offset is checked, like a given length, before the transaction begins, so an invalid
        // one sends nothing.
        const std::string offsetText = offset.text();
        const bool askLength = !length || length->isUnset();
        long long setupLength = askLength ? 0 : length->value();
        return inTransaction([&] {
            if (askLength) {
                logger().info("loadSetup: querying setup length with #4,4,?;");
                link().write("#4,4,?;", link().defaultTimeout());
                std::string answer = link().read(5000);
                if (answer.empty()) throw std::runtime_error("loadSetup: no response to setup length query");
                logger().info("loadSetup: length response: " + latin1Text(answer.substr(0, 50)));
                // The third field is the length: "#4,4,2048;" gives 2048. A negative length is
                // refused because it would spoil the byte total further down.
                auto fields = splitFields(withoutLast(answer));
                if (fields.size() < 3) throw std::runtime_error("list index out of range");
                setupLength = wholeNumber(fields[2]);
                if (setupLength < 0) throw std::runtime_error("invalid setup length " + fields[2]);
            }
            // Checked before anything is asked: the length decides what is read and for how long.
            if (setupLength > maxSetupLength)
                throw std::runtime_error("loadSetup: setup length " + std::to_string(setupLength) +
                                         " is beyond the largest setup of " + std::to_string(maxSetupLength) +
                                         " bytes");
            // 10 s and 1 s per KiB for the whole setup; each read waits at most a bulk read's time.
            const auto wholeTime = std::chrono::milliseconds(std::max(10000LL, 10000 + (setupLength / 1024) * 1000));
            // A setup of 2048 bytes gets 10000 + 2 * 1000 = 12000 ms in all. The deadline covers
            // the whole transfer, so a meter sending a few bytes at a time cannot stretch it by
            // restarting the wait with each read.
            const long long chunkTimeout = std::min<long long>(maxBulkReadTimeout, wholeTime.count());
            const auto deadline = timing_.now() + wholeTime;
            logger().info("loadSetup: downloading " + std::to_string(setupLength) + " bytes from offset " +
                          offsetText + " (chunk timeout=" + std::to_string(chunkTimeout) + "ms)");
            link().write("#4,4," + offsetText + "," + std::to_string(setupLength) + ";", link().defaultTimeout());
            // The answer carries a head of nine bytes in front of the setup, which downloadSetup
            // later cuts off.
            const std::size_t total = static_cast<std::size_t>(setupLength) + 9;
            std::string received;
            while (received.size() < total) {
                // Rounded up, because a remainder of less than a millisecond would otherwise
                // become 0 and end the transfer before its deadline.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - timing_.now()).count();
                if (left <= 0) throw TimeoutError("loadSetup: setup not complete in time");
                std::string chunk = link().read(static_cast<int>(std::min<long long>(chunkTimeout, left)));
                if (chunk.empty()) {
                    const std::string at = std::to_string(received.size()) + "/" + std::to_string(total);
                    logger().error("loadSetup: read returned empty data at " + at + " bytes");
                    throw std::runtime_error("Download setup fail at " + at + " bytes");
                }
                received += chunk;
            }
            if (received.size() > total) {
                // Trailing bytes are not part of the setup: they would be stored as setup content.
                logger().warning("loadSetup: dropped " + std::to_string(received.size() - total) +
                                 " bytes beyond the announced " + std::to_string(total));
                received.resize(total);
            }
            logger().info("loadSetup: complete, received " + std::to_string(received.size()) + " bytes");
            return received;
        });
    });
}

// Gives the setup an even length, and returns one that is already even unchanged. For an odd
// length the last three bytes are replaced by 00 FF FF, and the blank before them is either taken
// out or put in: 7 bytes become 6 if byte 3 is a blank, and 8 if not.
std::optional<std::string> connectionHelper::prepareSetupBytes(std::string_view setupBytes) {
    return guarded("prepareSetupBytes", [&] {
        const std::size_t n = setupBytes.size();
        if (n % 2 == 0) return std::string(setupBytes);
        // Without this check n - 4 would wrap around for a setup of 1 or 3 bytes.
        if (n < 4) throw std::invalid_argument("setup of " + std::to_string(n) + " bytes is too short");
        // Both tails are built with an explicit length, because each contains a zero byte at which
        // a plain C string would end.
        if (byteAt(setupBytes, n - 4) == 0x20)
            return std::string(setupBytes.substr(0, n - 4)) + std::string("\x00\xFF\xFF", 3);
        return std::string(setupBytes.substr(0, n - 3)) + std::string("\x20\x00\xFF\xFF", 4);
    });
}

std::optional<bool> connectionHelper::writeSetup(std::string_view setupBytes, bool overwrite) {
    return guarded("writeSetup", [&] { return do_writeSetup(setupBytes, overwrite); });
}

bool connectionHelper::do_writeSetup(std::string_view setupBytes, bool overwrite) {
    auto prepared = prepareSetupBytes(setupBytes);
    if (!prepared) throw std::runtime_error("setup bytes could not be prepared");
    // This form of upload carries no file header, so it is cut off and the count in the command
    // covers the rest alone. An overwriting upload of 100 such bytes begins with "#9,4,100," and
    // the bytes follow directly.
    const std::string body = prepared->size() > FileHeader::size ? prepared->substr(FileHeader::size) : "";
    const std::string command =
        std::string("#9,") + (overwrite ? "4" : "2") + "," + std::to_string(body.size()) + ",";
    return _writeSetup(body, command).value_or(false);
}

// Upload and answer share one transaction, so the answer read is not taken by another caller's
// exchange.
std::optional<bool> connectionHelper::_writeSetup(std::string_view setupBytes, const std::string& setupCommand) {
    return guarded("_writeSetup", [&] { return inTransaction([&] { return writeSetupUpload(setupBytes, setupCommand); }); });
}

bool connectionHelper::writeSetupUpload(std::string_view setupBytes, const std::string& setupCommand) {
    const std::string upload = setupCommand + std::string(setupBytes);
    // Declared outside the try so that the failure log can show the answer when one had already
    // arrived.
    std::optional<std::string> answerText;
    auto logFailure = [&](const std::exception& e) {
        logger().error("Error writing setup for device ", className(), " command: ", setupCommand,
                       "len bytes: ", upload.size());
        logger().error(e.what());
        if (answerText) logger().error(*answerText);
    };
    try {
        link().write(LinkData::ofBytes(upload), 3 * link().defaultTimeout(), false);
        std::string answer = link().read(20000);
        answerText = latin1Text(answer);
        logger().warning("Uploaded " + std::to_string(upload.size()) + " bytes of setup");
        logger().warning("write setup response: ", *answerText);
        // No answer counts as a failure just as a refusal does. Any other text is taken as
        // acceptance.
        return !answer.empty() && !isRefusal(answer);
    } catch (const Disconnected& e) {
        // A lost link is passed on, while the other failures below become false. The caller can
        // then carry on, as the 677 does when it returns to its working disk.
        logFailure(e);
        throw;
    } catch (const std::exception& e) {
        logFailure(e);
        return false;
    }
}

// ---------------------------------------------------------------- disk, folder and file commands

std::optional<bool> connectionHelper::changeWorkingFolder(const CommandNumber& folderAddress,
                                                          const CommandNumber& diskAddress) {
    // The parameters take the folder first, but the command names the disk first. True is an
    // accepted change and false a refused one; any other answer throws, because the meter's
    // current folder is then unknown.
    return guarded("changeWorkingFolder", [&] {
        const std::string answer =
            link().read_singleStr("#D,d," + diskAddress.text() + "," + folderAddress.text() + ";");
        if (answer == "#D,d;") return true;
        if (answer == "#D,d,?;") return false;
        throw std::runtime_error(unexpectedResponse);
    });
}

// Asks once and pauses a second if the meter says that it is busy. It does not ask again, so the
// caller goes on after the pause in either case.
void connectionHelper::busyCheck() {
    if (link().read_singleStr("#D,d,?;") == "#D,!;") sleepFor(1s);
}

std::optional<bool> connectionHelper::deleteFile(const std::string& path) {
    return guarded("deleteFile", [&] { return deleteFileBody(path); });
}

std::optional<bool> connectionHelper::deleteFileBody(const std::string& path) {
    // The meter's command takes the bare name, so "/A/B.WAV" becomes "B.WAV". The folder is found
    // separately through the listing, which works with the full path.
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (isUnsafeName(name)) {
        logger().error("deleteFile: refused file name " + bytesRepr(name));
        return false;
    }
    if (!serial_) throw std::runtime_error("deleteFile: the meter's serial is unknown");
    auto listing = folderListing();
    if (!listing) throw std::runtime_error("deleteFile: no folder listing available");
    // Passing the address through CommandNumber makes sure that it is a plain number before it is
    // put into a command again.
    auto workingFolder = [&] {
        auto working = getWorkingDisk();
        if (!working || working->size() < 2) throw std::runtime_error("deleteFile: working folder unknown");
        return CommandNumber((*working)[1]).text();
    };

    // Single exchanges and the directory parse take the link's lock themselves: all of them
    // come before the transaction.
    const std::string startingWorking = workingFolder();
    busyCheck();
    // The listing may already know the path. The folder is parsed only when it does not, and a
    // second miss means that there is nothing to delete.
    if (!listing->isFileListed(*serial_, path)) {
        listing->parseFolder(CommandNumber(startingWorking).value(), *this);
        if (!listing->isFileListed(*serial_, path)) {
            logger().warning("deleteFile: " + bytesRepr(path) + " is not on the meter");
            return false;
        }
    }
    // The listing's folder address is preferred, and the current working folder serves when the
    // listing has none for this path.
    auto folder = listing->folderAddressOf(*serial_, path);
    const std::string target = folder ? CommandNumber(*folder).text() : workingFolder();

    // Handled by hand instead of through inTransaction, because the return to the first folder
    // must happen in the same transaction even after the deletion has failed.
    link().begin_transaction();
    std::optional<bool> result;
    std::exception_ptr failure;
    try {
        link().write("#D,d,0," + target + ";", defaultWriteTimeout);
        const std::string change = link().read(5000);
        if (change == "#D,d;") {
            link().write("#D,e," + name + ";", defaultWriteTimeout);
            const std::string deletion = link().read(5000);
            if (deletion == "#D,e;") result = true;
            else if (deletion == "#D,e,?;") result = false;
            else throw std::runtime_error(unexpectedResponse);
        } else if (change == "#D,d,?;") {
            result = false;
        } else {
            throw std::runtime_error(unexpectedResponse);
        }
    } catch (const Disconnected&) {
        // The meter is gone: there is no folder to restore.
        link().end_transaction();
        throw;
    } catch (...) {
        // The failure is kept and not thrown yet, so that the folder is restored first. It is
        // raised again once the transaction has ended.
        failure = std::current_exception();
    }
    // Back to the folder found at the start, whatever happened, before anyone else talks.
    try {
        link().write("#D,d,0," + startingWorking + ";", defaultWriteTimeout);
        // The answer is read so that it does not wait on the link for the next exchange. Its text
        // is not checked.
        link().read(5000);
    } catch (...) {
        link().end_transaction();
        throw;
    }
    link().end_transaction();
    if (failure) std::rethrow_exception(failure);
    return result;
}

std::optional<bool> connectionHelper::eraseDisk() {
    return guarded("eraseDisk", [&] {
        // Must stay before the transaction, because it is a single exchange that takes the link's
        // lock itself.
        busyCheck();
        return inTransaction([&] {
            // Without a file name this is the whole-disk form of the command that deleteFile
            // sends, and its answer is given 15 s instead of 5 s.
            link().write("#D,e;", defaultWriteTimeout);
            const std::string answer = link().read(15000);
            if (answer == "#D,e;") return true;
            if (answer == "#D,e,?;") return false;
            throw std::runtime_error(unexpectedResponse);
        });
    });
}

std::optional<std::string> connectionHelper::currentName(const std::string& command, const char* extension) {
    const std::string answer = link().read_singleStr(command);
    // Must come before acceptOneValue: the echo "#7,LW;" lacks the head "#7,LW," and would be
    // rejected there as an answer to another question.
    if (answer == command) return std::nullopt;  // no file is being recorded
    return oneValue(command, acceptOneValue(command, answer)) + extension;
}

std::optional<std::string> connectionHelper::read_current_WavName() {
    return guarded("read_current_WavName", [&] { return currentName("#7,LW;", ".WAV"); });
}

std::optional<std::string> connectionHelper::read_current_KXLName() {
    return guarded("read_current_KXLName", [&] { return currentName("#7,LB;", ".KXL"); });
}

std::optional<std::vector<std::string>> connectionHelper::recordingPaths() {
    return guarded("recordingPaths", [&] {
        std::vector<std::string> paths;
        // An idle meter is not asked for names, and the empty list says that nothing is being
        // recorded.
        if (measurementState() == "0") return paths;
        // The meter records in its working folder. It names no file of a kind with the
        // command itself, or refuses the question when it records none of that kind.
        for (const std::string command : {"#7,LB;", "#7,LW;"}) {
            const std::string answer = link().read_singleStr(command);
            // Only this kind is skipped, so a recording of the other kind is still found. An
            // answer "#7,LB,NOTE1;" gives the path "/NOTE1.KXL".
            if (answer == command || isRefusal(answer)) continue;
            paths.push_back("/" + oneValue(command, acceptOneValue(command, answer)) +
                            (command == "#7,LB;" ? ".KXL" : ".WAV"));
        }
        return paths;
    });
}

std::optional<bool> connectionHelper::isCurrentFile(const CommandNumber& fileAddress) {
    return guarded("isCurrentFile", [&] {
        const std::string answer = withoutLast(link().read_singleStr("#D,R,0," + fileAddress.text() + ",0,0;"));
        const auto comma = answer.rfind(',');
        // The last field decides: "0" means that this file is the current one. An answer without a
        // comma is compared as a whole.
        return (comma == std::string::npos ? answer : answer.substr(comma + 1)) == "0";
    });
}

std::optional<CurrentFileData> connectionHelper::read_current_file_data(bool isWav) {
    return guarded("read_current_file_data", [&] {
        auto fields = splitFields(link().read_singleStr(isWav ? "#D,W;" : "#D,L;"));
        if (fields.size() < 7) throw std::runtime_error("current file answer has fewer than seven fields");
        // The sixth field is left out. The seventh loses its last character, the closing ';' when
        // it ends the answer.
        return CurrentFileData{fields[2], fields[3], fields[4], withoutLast(fields[6])};
    });
}

// ---------------------------------------------------------------- bulk reads

std::optional<BulkHead> connectionHelper::parse_first(std::string_view data, int dataCountId) {
    return guarded("parse_first", [&] {
        BulkHead head;
        const std::size_t pos = data.find(';');
        head.commandposition = pos == std::string_view::npos ? -1 : static_cast<long long>(pos);
        // Without a ';' the last character is dropped and the position becomes -1, which marks the
        // head as unfinished.
        const std::string_view headText =
            pos == std::string_view::npos ? data.substr(0, data.empty() ? 0 : data.size() - 1) : data.substr(0, pos);
        const auto fields = splitFields(headText);
        const long long count = static_cast<long long>(fields.size());
        // A negative index counts from the end: with five fields, -1 is field 4 and -2 is field 3.
        // The upper-case folder commands need -2, as their count is not the last field.
        const long long index = dataCountId < 0 ? count + dataCountId : dataCountId;
        if (index < 0 || index >= count) throw std::out_of_range("list index out of range");
        const std::string& field = fields[static_cast<std::size_t>(index)];
        try {
            head.incoming_bytes = wholeNumber(field);
        } catch (const std::exception& e) {
            logger().error("Error parsing parse first", e.what());
            // A count that is no number is kept as readable text, and byteCount raises the error
            // with it.
            head.incoming_bytes = latin1Text(field);
        }
        return head;
    });
}

std::optional<std::string> connectionHelper::_download_part(const std::string& command) {
    return guarded("_download_part", [&] {
        return inTransaction([&] {
            // Timed inside the transaction: the wait for the lock is not part of the transfer.
            const auto t0 = timing_.now();
            std::string data = downloadPartBody(command);
            const double d = std::chrono::duration<double>(timing_.now() - t0).count();
            // An elapsed time of zero gives a speed of 0 instead of dividing by zero. 51200 bytes
            // in 2 s are logged as 25.00 KB/s.
            const double speed = d > 0 ? (static_cast<double>(data.size()) / 1024.0) / d : 0.0;
            logger().info("_download_part downloaded " + std::to_string(data.size()) + " bytes in " +
                          twoDecimals(d) + " s (" + twoDecimals(speed) + " KB/s)");
            return data;
        });
    });
}

std::string connectionHelper::downloadPartBody(const std::string& command) {
    LogReenabler reenable(*logCondition_);
    // Declared outside the try, so that a time-out can still return what has arrived.
    std::string received;
    try {
        link().write(command, defaultWriteTimeout);
        // The head may come in pieces; it must be complete within one read time-out.
        std::string data;
        const auto deadline = timing_.now() + 15000ms;
        while (data.find(';') == std::string::npos) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - timing_.now()).count();
            // Without a complete head there is no file data yet, so the piece comes back empty
            // instead of failing.
            if (left <= 0) return {};
            std::string chunk = link().read(static_cast<int>(left));
            if (chunk.empty()) return {};
            data += chunk;
            checkHeadLength(data, maxBulkHead);
        }
        auto head = parse_first(data);
        if (!head) throw std::runtime_error("bulk answer head could not be parsed");
        const long long count = byteCount(*head);
        // Zero bytes is an error, not an empty piece, so a caller can tell it from a link that
        // fell silent.
        if (count == 0) throw std::runtime_error("No data to download, 0 bytes incoming");
        // The chunk that completed the head may already contain file data, which starts right
        // behind the ';'.
        received = data.substr(static_cast<std::size_t>(head->commandposition) + 1);
        logCondition_->disable();
        // A piece announced longer than asked is not the file's: the length asked comes from the
        // file's size in the listing. It is read off (so the link serves the next exchange) and
        // refused, never kept as file content.
        const std::size_t asked = askedBytes(command).value_or(static_cast<std::size_t>(count));
        if (static_cast<unsigned long long>(count) > asked) {
            dropUnasked("_download_part");
            throw RefusedAnswer("the meter announced " + std::to_string(count) + " bytes, more than the " +
                                std::to_string(asked) + " asked");
        }
        // Bytes beyond the count are not file data either. A silent or closed link ends the
        // piece; the downloader asks for the rest.
        const std::size_t toRead = static_cast<std::size_t>(count);
        // The time-out becomes an empty chunk, which ends bulkBody normally and keeps the bytes
        // received so far.
        received = bulkBody(std::move(received), toRead, asked,
                            [&] {
                                try {
                                    return link().read(15000);
                                } catch (const TimeoutError&) {
                                    return std::string();
                                }
                            },
                            "_download_part");
        logger().info("Received ", received.size());
        return received;
    } catch (const TimeoutError&) {
        return received;
    }
}

void connectionHelper::dropUnasked(const char* who) {
    // Read off until the meter pauses, within a bulk read's time: bytes beyond the length
    // asked must never reach the next exchange, and a meter that sends without end fails.
    const auto deadline = timing_.now() + std::chrono::milliseconds(maxBulkReadTimeout);
    std::size_t dropped = 0;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - timing_.now()).count();
        if (left <= 0) throw std::runtime_error(std::string(who) + ": the answer does not end");
        std::string chunk;
        try {
            // A silence of up to 200 ms counts as the end of the answer. The remaining time limits
            // the wait further, so the last read does not run far past the deadline.
            chunk = link().read(static_cast<int>(std::min<long long>(200, left)));
        } catch (const TimeoutError&) {
            break;
        }
        if (chunk.empty()) break;
        dropped += chunk.size();
    }
    if (dropped > 0)
        logger().warning(std::string(who) + ": dropped " + std::to_string(dropped) + " bytes beyond the length asked");
}

std::optional<std::string> connectionHelper::_readFolderData(const std::string& command) {
    return guarded("_readFolderData", [&] {
        return inTransaction([&] { return readFolderDataBody(command); });
    });
}

std::string connectionHelper::readFolderDataBody(const std::string& command) {
    int dataCountId;
    // The command decides where its answer states the count: in the last field for the lower-case
    // forms, and in the one before it for the upper-case forms.
    if (startsWith(command, "#D,r,") || startsWith(command, "#D,z,")) dataCountId = -1;
    else if (startsWith(command, "#D,R,") || startsWith(command, "#D,Z,")) dataCountId = -2;
    // Refused before it is sent: its answer would be left for the next exchange to trip over.
    else throw std::runtime_error("unknown command for read folder data");

    LogReenabler reenable(*logCondition_);
    link().write(command, defaultWriteTimeout);
    // An empty chunk throws here, also when bulkBody calls it. A directory listing is therefore
    // returned with all the bytes expected or not at all, unlike a file piece, which may come back
    // short.
    auto readMore = [&](std::string& into) {
        std::string chunk = link().read(9000);
        if (chunk.empty()) throw std::runtime_error("Read folder data fail");
        into += chunk;
    };
    std::string received;
    while (received.find(';') == std::string::npos) {
        readMore(received);
        checkHeadLength(received, maxBulkHead);
    }
    auto head = parse_first(received, dataCountId);
    if (!head) throw std::runtime_error("bulk answer head could not be parsed");
    const long long count = byteCount(*head);
    logCondition_->disable();
    // Bytes beyond the count or the length asked are no listing: they would be read as entries.
    const std::size_t bodyStart = static_cast<std::size_t>(head->commandposition) + 1;
    // The length asked comes from the command itself. Where it names none, the announced count
    // serves for both values and nothing is cut.
    const std::size_t asked = askedBytes(command).value_or(static_cast<std::size_t>(count));
    const std::size_t toRead = bytesToRead(static_cast<std::size_t>(count), asked, "_readFolderData");
    std::string body = bulkBody(received.substr(bodyStart), toRead, asked,
                                [&] {
                                    std::string more;
                                    readMore(more);
                                    return more;
                                },
                                "_readFolderData");
    // Needed when less was read than announced, because the rest is still on its way and would be
    // taken for the answer to the next command.
    if (toRead < static_cast<std::size_t>(count)) dropUnasked("_readFolderData");
    // The bytes that came with the head are already part of `body`, so `received` is first cut
    // back to the head. Otherwise they would appear twice.
    received.resize(bodyStart);
    received += body;
    logger().info("Received ", received.size());
    return received;
}

std::optional<std::string> connectionHelper::readFolderData(long long folderAddress, long long offset,
                                                            long long length) {
    return guarded("readFolderData", [&] {
        auto answer = _readFolderData("#D,r,0," + CommandNumber(folderAddress).text() + "," +
                                      CommandNumber(offset).text() + "," + CommandNumber(length).text() + ";");
        if (!answer) throw std::runtime_error("no folder data");
        // _readFolderData returns the head as well, and this leaves the directory bytes alone.
        return answer->substr(answer->find(';') + 1);
    });
}

std::optional<long long> connectionHelper::read_fat_size(const CommandNumber& offset) {
    return guarded("read_fat_size", [&] {
        // Called for its check: an invalid offset throws before the transaction starts and before
        // the meter is asked anything.
        offset.value();
        return inTransaction([&] {
            // Plain write and read take the place of getWorkingDisk here, because that one makes a
            // single exchange of its own and cannot run inside the transaction. Folder and entry
            // are read without another caller changing the folder in between.
            link().write("#D,d,?;", defaultWriteTimeout);
            const auto fields = splitFields(link().read(defaultReadTimeout));
            if (fields.size() < 4) throw std::runtime_error("working folder answer has fewer than four fields");
            auto command = fat_command(offset, fields[3]);
            if (!command) throw std::runtime_error("directory entry command could not be built");
            link().write(*command, defaultWriteTimeout);
            const std::string entry = link().read(defaultReadTimeout);
            const std::size_t semicolon = entry.find(';');
            // The entry follows the head; without a ';' it is taken to start at the first byte.
            const std::size_t index = semicolon == std::string::npos ? 0 : semicolon + 1;
            if (entry.size() < index + 32) throw std::runtime_error("directory entry answer too short");
            long long size = 0;
            // The last four bytes of the 32-byte directory entry hold the file size with the low
            // byte first, so the loop runs from the highest byte down. Bytes 00 10 00 00 give 16 *
            // 256 = 4096.
            for (int i = 3; i >= 0; --i) size = size * 256 + byteAt(entry, index + 28 + i);
            return size;
        });
    });
}

// The parameters come as offset, then address, but the command has the address first. The length
// is fixed at 32 bytes, one directory entry.
std::optional<std::string> connectionHelper::fat_command(const CommandNumber& offset, const CommandNumber& address) {
    return guarded("fat_command", [&] { return "#D,r,0," + address.text() + "," + offset.text() + ",32;"; });
}

std::optional<std::string> connectionHelper::construct_load_file_command(const CommandNumber& file_address,
                                                                         const CommandNumber& size,
                                                                         const CommandNumber& current_size) {
    return guarded("construct_load_file_command", [&] {
        // current_size is the position to read from and size the number of bytes to read, the
        // order in which askedBytes takes them apart again. Address 512, size 1024 and current
        // size 2048 give "#D,r,0,512,2048,1024;".
        return "#D,r,0," + file_address.text() + "," + current_size.text() + "," + size.text() + ";";
    });
}

}  // namespace tavrix
