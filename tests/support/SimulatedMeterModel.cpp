/*
 * Turns command texts such as "#1,N?;" into the replies of a simulated meter, from settings, a
 * clock and an in-memory disk. answer() is the entry: it brings recordings up to date, splits the
 * command at commas and routes it by its first field to a helper, and what matches no case ends in
 * refusal(). Nothing runs in the background: live values are computed from the current second, and
 * advance() lengthens recorded files by the time elapsed, so it has to run before file sizes or
 * contents are read. No lock is taken here, so threads sharing a model need one around it, as
 * SimulatedMeter::withModel has.
 */
#include "support/SimulatedMeterModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavrix::test {

namespace {

// A file never grows past this, whatever the clock does.
constexpr std::size_t maxRecordedBytes = 64u << 20;

// Removes one trailing '?' at most, so that "Xu?" and "Xu" are handled as the same code.
std::string withoutQuestionMark(std::string s) {
    if (!s.empty() && s.back() == '?') s.pop_back();
    return s;
}

// Low byte first, and bits above the sixteenth are dropped. A negative value must come in as its
// two's complement: -500 is 0xFE0C and goes out as 0C FE.
void appendLe16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

bool isVibrationType(const std::string& type) { return type == "612" || type == "683" || type == "684"; }

bool isRollingCode(const std::string& code) {
    return code == "BT" || code == "BU" || code == "BW" || code == "QF" || code == "QG" || code == "Xu" ||
           code == "Xt";
}

// Whole minutes get an "m", everything else stays in seconds: 300 gives "5m", 90 gives "90" and 0
// gives "0m".
std::string rollingText(int seconds) {
    return seconds % 60 == 0 ? std::to_string(seconds / 60) + "m" : std::to_string(seconds);
}

// Any character other than '0' and '1' counts as 400 lines.
int fftLines(char c) { return c == '0' ? 1600 : c == '1' ? 800 : 400; }

std::string formatValue(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

// Gives at least one field, even for empty text, which is why callers read fields[0] unchecked.
// Empty fields are kept: "9,2,128," gives four, the last one empty, and the upload commands rely
// on that.
std::vector<std::string> SimulatedMeterModel::splitFields(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t next = text.find(',', pos);
        out.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) return out;
        pos = next + 1;
    }
}

// Accepts plain digits only: no sign, no space, no empty field. The limit of 18 digits keeps the
// sum below 10^18, so it can't overflow 64 bits and needs no check in the loop.
std::optional<std::uint64_t> SimulatedMeterModel::parseNumber(const std::string& field) {
    if (field.empty() || field.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The default setup is built from the member settings_, since the parameter has been moved from by
// then. Members are initialised in the order of their declaration, so settings_ has to stay
// declared before setup_.
SimulatedMeterModel::SimulatedMeterModel(SimulatedMeterSettings settings, Clock clock)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      setup_(defaultSetup(settings_)),
      workingFolder_(SimulatedDisk::measurementRoot) {
    // setMeasuring() returns early when the state doesn't change. Clearing the flag first makes
    // the call a real start, which creates the recording files.
    if (settings_.measuring) {
        settings_.measuring = false;
        setMeasuring(true);
    }
}

// Recordings are grown before the disk is handed out. A reference kept for later doesn't grow them
// by itself; call this again, or answer a command, to see the newer sizes.
SimulatedDisk& SimulatedMeterModel::disk() {
    advance();
    return disk_;
}

SimulatedMeterModel::TimePoint SimulatedMeterModel::now() const { return clock_(); }

// Whole seconds since the epoch. Live values and spectra depend on time only through this number,
// so two requests within the same second give the same values.
long long SimulatedMeterModel::tick() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

// An explicit setting wins; without one the type decides.
bool SimulatedMeterModel::vibrationMode() const {
    return settings_.vibrationMode.value_or(isVibrationType(settings_.type));
}

bool SimulatedMeterModel::spectrumIsFft() const { return settings_.spectrumType == "6"; }

int SimulatedMeterModel::spectrumBandCount() const {
    // Two bytes go out per band and the byte count is a 16-bit field: 32767 bands make 65534
    // bytes, the largest even count that fits.
    if (settings_.spectrumBands) return std::clamp(*settings_.spectrumBands, 0, 32767);
    const std::string& t = settings_.type;
    if (t == "683" || t == "684") return spectrumIsFft() ? 300 : 48;
    if (t == "612") return 108;
    // One band more than the number of lines, so '0' gives 1601.
    if ((t == "677" || t == "679") && spectrumIsFft()) return fftLines(settings_.fftLinesChar) + 1;
    const std::string& code = settings_.spectrumType;
    if (code == "2") return 12;
    if (code == "15") return 64;
    if (code == "16") return 125;
    return 38;
}

std::vector<double> SimulatedMeterModel::spectrumValues() const {
    const long long t = tick();
    const int n = spectrumBandCount();
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Spreads the values over -5.00 to 74.99 in steps of 0.01. For i = 1 and t = 0, mix is
        // 1237 and the value (1237 - 500) / 100 = 7.37. The second modulo keeps the result in
        // range for times before the epoch, where % gives a negative remainder.
        const long long mix = (static_cast<long long>(i) * 1237 + t * 331) % 8000;
        out.push_back(static_cast<double>(-500 + (mix + 8000) % 8000) / 100.0);
    }
    return out;
}

// A pure function of second, letter, profile and averaging, so a test can compute the value it
// expects. With vibration off, 'P' for profile 1 at tick 0 has mix = 80 * 11 + 5 = 885, which adds
// 8.5 to the base 92.0 and gives 100.5.
double SimulatedMeterModel::liveValue(char letter, int profile, bool averaged) const {
    // 37 has no common factor with 100 or 900, so a value never repeats in the next second.
    const long long mix = tick() * 37 + letter * 11 + profile * 5 + (averaged ? 3 : 0);
    // Gives 0.100 to 0.999, in the thousandths that resultsAnswer() prints in this mode.
    if (vibrationMode()) return static_cast<double>(100 + (mix % 900 + 900) % 900) / 1000.0;
    double base = 60.0;
    switch (letter) {
        case 'P': base = 92.0; break;
        case 'M': base = 78.0; break;
        case 'N': base = 35.0; break;
        case 'S': base = 58.0; break;
        case 'R': base = 62.0; break;
        case 'U': base = 88.0; break;
        case 'Y': base = 66.0; break;
        case 'Z': base = 64.0; break;
        default: break;
    }
    return base + 0.7 * (profile - 1) - (averaged ? 1.0 : 0.0) + static_cast<double>((mix % 100 + 100) % 100) / 10.0;
}

// Depends on address and position alone, so any piece of a recording can be checked without
// keeping a copy. Without the index >> 8 term the content would repeat every 256 bytes, and a read
// from an offset wrong by 256 would look right.
char SimulatedMeterModel::recordedByte(std::uint32_t address, std::size_t index) {
    return static_cast<char>((index * 7 + address * 13 + (index >> 8)) & 0xFF);
}

std::string SimulatedMeterModel::defaultSetup(const SimulatedMeterSettings& s) {
    // At least 36 bytes, whatever length is set, so the fixed positions written below exist.
    std::string b(std::max<std::size_t>(s.setupLength, 36), '\0');
    b[0] = 1;
    // The name fills bytes 2 to 30 at most, which leaves byte 31 as a terminating zero.
    const std::string name = s.setupName.substr(0, 29);
    std::copy(name.begin(), name.end(), b.begin() + 2);
    int code = 0;
    if (s.setupTypeCode) {
        code = *s.setupTypeCode;
    } else if (s.type == "679") {
        code = 6797;
    } else if (parseNumber(s.type)) {
        // A type that isn't a plain number leaves the code at 0.
        code = static_cast<int>(*parseNumber(s.type) & 0xFFFF);
    }
    // Low byte first: 6797 is 0x1A8D and is stored as 8D 1A.
    b[32] = static_cast<char>(code & 0xFF);
    b[33] = static_cast<char>((code >> 8) & 0xFF);
    // A varying filler shows up a shifted or cut transfer, which zeros would hide.
    for (std::size_t i = 34; i < b.size(); ++i) b[i] = static_cast<char>((i * 5 + 1) & 0xFF);
    return b;
}

// The form depends on the group: "#1,N?;" is refused with "#1,N?;", "#D,e;" with "#D,e,?;" and any
// "#2" command with "#2,?;". The second field loses its own '?' first, so it never appears
// doubled. Empty and one-character commands are accepted too.
std::string SimulatedMeterModel::refusal(const std::string& command) {
    std::string body = command.size() > 1 ? command.substr(1) : std::string();
    if (!body.empty() && body.back() == ';') body.pop_back();
    const auto fields = splitFields(body);
    const std::string& group = fields[0];
    if (group == "2" || group == "3") return "#" + group + ",?;";
    const std::string second = fields.size() > 1 ? withoutQuestionMark(fields[1]) : std::string();
    if (group == "1") return "#1," + second + "?;";
    return "#" + group + (second.empty() ? "" : "," + second) + ",?;";
}

// Appends what each recording has gained since it started and forgets recordings whose file is
// gone. The size follows from the start time, not from the previous call, so calling it often or
// rarely gives the same files.
void SimulatedMeterModel::advance() {
    const TimePoint t = now();
    std::vector<Recording> alive;
    for (const Recording& r : recordings_) {
        std::string* data = disk_.mutableFileData(r.address);
        if (!data) continue;  // deleted or erased meanwhile
        // A clock set back before the start counts as zero seconds. Files are only ever appended
        // to here, so they don't shrink either.
        const long long secs = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::seconds>(t - r.started).count());
        // With 1000 initial bytes and 100 per second, the target after 5 seconds is 1500. The cap
        // rises to the initial size when that is larger, so a big starting file is still made
        // whole.
        const std::size_t target = std::min<std::size_t>(
            std::max(maxRecordedBytes, settings_.recordInitialBytes), settings_.recordInitialBytes + settings_.recordBytesPerSecond * static_cast<std::size_t>(secs));
        while (data->size() < target) data->push_back(recordedByte(r.address, data->size()));
        alive.push_back(r);
    }
    recordings_ = std::move(alive);
}

void SimulatedMeterModel::setMeasuring(bool on) {
    // Has to come before the list is cleared: it gives the files their final length up to this
    // moment.
    advance();
    // A repeated start creates no second pair of files, and a repeated stop does nothing.
    if (on == settings_.measuring) return;
    settings_.measuring = on;
    if (!on) {
        // The files stay on the disk; leaving this list is what ends their growth.
        recordings_.clear();
        return;
    }
    std::string base;
    // Both extensions must be free, so that the two files of one measurement can share a base
    // name. The number wraps after 9999 to L0000.
    do {
        char buf[16];
        std::snprintf(buf, sizeof buf, "L%04u", ++recordingNumber_ % 10000);
        base = buf;
    } while (disk_.find(workingFolder_, base + ".KXL") || disk_.find(workingFolder_, base + ".WAV"));
    // One start time for both files, so they grow in step.
    const TimePoint t = now();
    for (const bool wav : {false, true}) {
        if (wav && !settings_.recordAudio) continue;
        const auto address = disk_.createFile(workingFolder_, base + (wav ? ".WAV" : ".KXL"), {}, t);
        // A file that can't be created is left out of the list; the meter still counts as
        // measuring.
        if (address) recordings_.push_back(Recording{*address, wav, t});
    }
    // Gives the new files their initial bytes at once instead of at the next command.
    advance();
}

// Empty when nothing of this kind is being recorded: not measuring, audio switched off, or the
// file deleted since.
std::optional<std::uint32_t> SimulatedMeterModel::recordingFile(bool wav) {
    advance();
    for (const Recording& r : recordings_)
        if (r.wav == wav) return r.address;
    return std::nullopt;
}

SimulatedReply SimulatedMeterModel::answer(const std::string& command, const std::string& payload) {
    // Comes before any routing, so that sizes, free memory and file reads in the answer all belong
    // to the present moment.
    advance();
    if (command.size() < 2 || command[0] != '#') return {refusal(command)};
    std::string body = command.substr(1);
    if (!body.empty() && body.back() == ';') body.pop_back();
    const auto fields = splitFields(body);
    const std::string& group = fields[0];
    const std::string second = fields.size() > 1 ? fields[1] : std::string();
    const SimulatedMeterSettings& s = settings_;

    if (group == "1") {
        if (fields.size() == 1) return {setupAnswer()};
        if (fields.size() == 2 && (second == "S1" || second == "S0")) {
            setMeasuring(second == "S1");
            return {{}, true};  // orders are not answered
        }
        // Exactly one letter and a '?'. A longer code such as "Xu?" is answered only in a command
        // with more than one code, through rollingAnswer() below; alone in group "1" it is
        // refused.
        if (fields.size() == 2 && second.size() == 2 && second[1] == '?') {
            std::string value;
            switch (second[0]) {
                case 'N': value = s.serial; break;
                case 'U': value = s.type; break;
                case 'W': value = s.firmware; break;
                case 'S': value = s.measuring ? "1" : "0"; break;
                case 'D': value = s.integrationPeriod; break;
                case 'M': value = s.spectrumType; break;
                case 'Z': value = vibrationMode() ? "0" : "1"; break;
                case 'r': value = std::string(1, s.fftBandChar); break;
                case 'y': value = std::string(1, s.fftLinesChar); break;
                default: return {refusal(command)};
            }
            return {"#1," + std::string(1, second[0]) + value + ";"};
        }
        if (fields.size() > 2) return {rollingAnswer(command, fields)};
        return {refusal(command)};
    }
    if (group == "2") return {resultsAnswer(fields)};
    if (group == "3") return {spectrumAnswer()};
    if (group == "4") return {setupTransferAnswer(command, fields)};
    if (group == "S") return {rollingAnswer(command, fields)};
    if (group == "D") return {diskAnswer(command, fields, payload)};
    if (group == "9") {
        // "#9,<mode>,<count>," followed by the setup bytes.
        const auto count = fields.size() == 4 ? parseNumber(fields[2]) : std::nullopt;
        // The trailing comma makes the fourth, empty field. The announced count must equal the
        // bytes received and can't be zero; a refused upload leaves the old setup in place.
        if ((second != "2" && second != "4") || !count || *count == 0 || *count != payload.size())
            return {refusal(command)};
        setup_ = payload;
        return {"#9;"};
    }
    if (group == "7" && fields.size() == 2) {
        if (second == "NS") return {"#7,NS," + std::to_string(s.memorySize) + ";"};
        if (second == "UN") return {"#7,UN," + s.deviceName + ";"};
        if (second == "NF") {
            // Usage is rounded up to whole units of 512 bytes: 513 bytes count as 2. The free
            // figure below stops at 0 when the disk holds more than memorySize.
            const long long used = static_cast<long long>((disk_.usedBytes() + 511) / 512);
            return {"#7,NF," + std::to_string(std::max(0LL, s.memorySize - used)) + ";"};
        }
        if (second == "BS") return {"#7,BS," + std::to_string(s.battery) + "," + std::to_string(s.charging) + ";"};
        if (second == "US") return {"#7,US," + s.subtype + ";"};
        if (second == "RT") return {clockAnswer()};
        if (second == "LR") {
            std::string out = "#7,LR";
            for (const int v : s.rollingTimes) out += "," + rollingText(v);
            return {out + ";"};
        }
        if (second == "FR") return {"#7,FR," + s.separation683 + ";"};
        if (second == "LW" || second == "LB") {
            const auto file = recordingFile(second == "LW");
            // With no such recording the command itself comes back as the answer, not a refusal.
            if (!file) return {command};
            const std::string name = disk_.nameOf(*file);
            // The name goes out without its extension: "L0001.WAV" becomes "L0001".
            return {"#7," + second + "," + name.substr(0, name.rfind('.')) + ";"};
        }
    }
    if (group == "7" && fields.size() == 3 && second == "LS") {
        const auto file = disk_.find(SimulatedDisk::setupRoot, fields[2] + ".KXT");
        const std::string* data = file ? disk_.fileData(*file) : nullptr;
        // A file with nothing after its header is refused, so the current setup is never replaced
        // by an empty one.
        if (!data || data->size() <= 32) return {refusal(command)};
        setup_ = data->substr(32);  // a stored setup file carries the 32-byte file header
        return {"#7,LS;"};
    }
    return {refusal(command)};
}

std::string SimulatedMeterModel::setupAnswer() const {
    // The last token carries the final ";"; the type token is the one that means nothing to
    // the setup parsers, so it goes last.
    const SimulatedMeterSettings& s = settings_;
    std::string out = "#1,M" + s.spectrumType + ",S" + (s.measuring ? "1" : "0");
    out += ",F2:1,F2:2,F2:3,C1:1,C1:2,C2:3,J3:1,J3:2,J3:3,L0,f2,D" + s.integrationPeriod + ",Xa1";
    if (s.type == "679") out += ",A0";
    return out + ",U" + s.type + ";";
}

// Repeats the requested letters for profiles 1 to 3, each group led by its number. With vibration
// off, "#2,P;" at tick 0 gives "#2,1,P100.5,2,P101.7,3,P102.9;". Only the first character of a
// field counts.
std::string SimulatedMeterModel::resultsAnswer(const std::vector<std::string>& fields) const {
    const bool averaged = fields.size() > 1 && fields[1] == "a";
    std::string letters;
    // An "a" directly after the group selects averaged values and is skipped here; in a later
    // place it is taken as an ordinary letter.
    for (std::size_t i = averaged ? 2 : 1; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        // A digit would read as a profile marker.
        if (f.empty() || f == "?" || !std::isalpha(static_cast<unsigned char>(f[0]))) continue;
        letters.push_back(f[0]);
    }
    if (letters.empty()) return "#2,?;";
    const int decimals = vibrationMode() ? 3 : 1;
    std::string out = averaged ? "#2,a" : "#2";
    for (int profile = 1; profile <= 3; ++profile) {
        out += "," + std::to_string(profile);
        for (const char l : letters) out += "," + std::string(1, l) + formatValue(liveValue(l, profile, averaged), decimals);
    }
    return out + ";";
}

// Binary after "#3;": a 01 byte, the byte count, then signed 16-bit hundredths. For 38 bands the
// count is 76, sent as 4C 00. Data bytes may equal ';', so a reader has to go by the count, not
// look for a terminator.
std::string SimulatedMeterModel::spectrumAnswer() const {
    std::string out = "#3;";
    if (settings_.spectrumEmpty) {
        // An empty spectrum is this single marker byte, with no count after it.
        out.push_back(static_cast<char>(settings_.emptyMarker));
        return out;
    }
    const auto values = spectrumValues();
    out.push_back('\x01');
    appendLe16(out, static_cast<unsigned>(values.size() * 2));
    for (const double v : values) {
        // Rounds instead of truncating, since 7.37 * 100 may come out just below 737 in floating
        // point.
        const auto hundredths = static_cast<std::int16_t>(std::lround(v * 100.0));
        appendLe16(out, static_cast<std::uint16_t>(hundredths));
    }
    return out;
}

// Windows are handed out by position, whichever code asks, and "CC" uses none up. With times of 60
// and 300 and no FFT, "#S,CC,BT,BU;" gives "#S,CC=3,BT=60,BU=300;". The times are plain seconds
// here, unlike in "#7,LR".
std::string SimulatedMeterModel::rollingAnswer(const std::string& command, const std::vector<std::string>& fields) const {
    // "#S,BT,BU;" and "#1,Xu?,Xt?;" name the two rolling windows in order; "#S,CC;" asks for
    // the FFT flag ("1" FFT, "3" not).
    std::string out = "#" + fields[0];
    std::size_t window = 0;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string code = withoutQuestionMark(fields[i]);
        std::string value;
        if (code == "CC") {
            value = spectrumIsFft() ? "1" : "3";
        } else if (isRollingCode(code)) {
            // More codes than configured times get "?" as their value; the answer as a whole still
            // stands.
            value = window < settings_.rollingTimes.size() ? std::to_string(settings_.rollingTimes[window]) : "?";
            ++window;
        } else {
            // One unknown code refuses the whole command, including the codes already answered.
            return refusal(command);
        }
        out += "," + code + "=" + value;
    }
    return fields.size() > 1 ? out + ";" : refusal(command);
}

// Sends hour, minute, second, day, month and year, in UTC with the configured offset added, so the
// time zone of the test machine has no influence. The epoch itself reads
// "#7,RT,00,00,00,01,01,1970;".
std::string SimulatedMeterModel::clockAnswer() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(now() + settings_.clockOffset);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "#7,RT,%02d,%02d,%02d,%02d,%02d,%04d;", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    return buf;
}

// A reader first asks for the length with "#4,4,?;" and then fetches pieces by offset and length.
std::string SimulatedMeterModel::setupTransferAnswer(const std::string& command, const std::vector<std::string>& fields) {
    if (fields.size() < 3 || fields[1] != "4") return refusal(command);
    if (fields.size() == 3 && fields[2] == "?") return "#4,4," + std::to_string(setup_.size()) + ";";
    const auto offset = parseNumber(fields[2]);
    const auto length = fields.size() == 4 ? parseNumber(fields[3]) : std::nullopt;
    // An offset equal to the size is allowed and gives the head alone. A larger one must be
    // stopped here, because substr would throw. A length past the end is simply cut: from 100
    // bytes, offset 90 and length 20 give 10.
    if (!offset || !length || *offset > setup_.size()) return refusal(command);
    // A head of nine bytes, then the setup bytes asked for.
    return "#4,4,DAT;" + setup_.substr(static_cast<std::size_t>(*offset), static_cast<std::size_t>(*length));
}

// Sub-commands are told apart by letter case and by the number of fields: "d" with "?" asks for
// the working folder, "d" with two numbers changes it. Deleting and uploading act on that folder,
// while bulk reads take an address.
std::string SimulatedMeterModel::diskAnswer(const std::string& command, const std::vector<std::string>& fields,
                                            const std::string& payload) {
    const std::string sub = fields.size() > 1 ? fields[1] : std::string();
    if (sub == "d" && fields.size() == 3 && fields[2] == "?")
        return "#D,d," + std::to_string(workingDisk_) + "," + std::to_string(workingFolder_) + ",0;";
    if (sub == "s" && fields.size() == 3 && fields[2] == "?")
        return "#D,s,1," + std::to_string(SimulatedDisk::setupRoot) + ",0;";
    if (sub == "d" && fields.size() == 4) {
        const auto diskNo = parseNumber(fields[2]);
        const auto folder = parseNumber(fields[3]);
        // The range is checked before the narrowing cast; otherwise a number above 32 bits would
        // wrap round to another folder's address.
        if (!diskNo || !folder || *folder > 0xFFFFFFFFull) return refusal(command);
        const auto address = static_cast<std::uint32_t>(*folder);
        // The folder must exist and lie on the disk named. Both are checked before anything is
        // stored, so a refused change keeps the old working folder.
        if (!disk_.isFolder(address) || disk_.diskOf(address) != static_cast<int>(*diskNo)) return refusal(command);
        workingDisk_ = static_cast<int>(*diskNo);
        workingFolder_ = address;
        return "#D,d;";
    }
    if (sub == "e" && fields.size() == 2) {
        // The addresses of all running recordings go along with the erase, whether or not
        // keepsRecording is set; that setting matters only for deleting a single file.
        std::vector<std::uint32_t> keep;
        for (const Recording& r : recordings_) keep.push_back(r.address);
        disk_.erase(workingFolder_, keep);
        return "#D,e;";
    }
    if (sub == "e" && fields.size() == 3) {
        // For an unknown name this is empty and equals no recording's address, so the decision
        // falls to deleteEntry(). When keepsRecording is off, a file can be deleted while it is
        // recorded, and the next advance() drops it from the list.
        const auto file = disk_.find(workingFolder_, fields[2]);
        for (const Recording& r : recordings_)
            if (file == r.address && settings_.keepsRecording) return refusal(command);  // the file being recorded stays
        return disk_.deleteEntry(workingFolder_, fields[2]) ? "#D,e;" : refusal(command);
    }
    if ((sub == "W" || sub == "L") && fields.size() == 2) {
        const auto file = recordingFile(sub == "W");
        const auto offset = file ? disk_.entryOffset(*file) : std::nullopt;
        // The offset is looked up only if there is a file, so this one test covers both, and the
        // file can be used below without another check.
        if (!offset) return refusal(command);
        return "#D," + sub + "," + disk_.nameOf(*file) + "," + std::to_string(disk_.fileData(*file)->size()) + "," +
               std::to_string(*file) + ",0," + std::to_string(*offset) + ";";
    }
    if (sub == "r" || sub == "z" || sub == "R" || sub == "Z") return bulkAnswer(command, fields);
    if (sub == "w" && fields.size() == 5) {
        // "#D,w,<name>,<count>,2;" followed by the file's bytes.
        const auto count = parseNumber(fields[3]);
        // A count that differs from the bytes received is refused before any file is created.
        if (!count || *count != payload.size()) return refusal(command);
        return disk_.createFile(workingFolder_, fields[2], payload, now()) ? "#D,w;" : refusal(command);
    }
    return refusal(command);
}

// Serves folders and files alike, by address. An unknown address is refused, but an offset at or
// past the end gives an answer with a count of 0.
std::string SimulatedMeterModel::bulkAnswer(const std::string& command, const std::vector<std::string>& fields) {
    if (fields.size() != 6) return refusal(command);
    const auto address = parseNumber(fields[3]);
    const auto offset = parseNumber(fields[4]);
    const auto length = parseNumber(fields[5]);
    if (!address || !offset || !length || *address > 0xFFFFFFFFull) return refusal(command);
    const auto a = static_cast<std::uint32_t>(*address);
    // A file is read where it lies: a copy per read makes a large file's download crawl.
    std::string folderBytes;
    // Only a view, so its bytes must outlive it: folderBytes is declared outside the branch for
    // that reason, and the disk must not change until the piece has been copied.
    std::string_view content;
    if (disk_.isFolder(a)) {
        folderBytes = disk_.directoryBytes(a);
        content = folderBytes;
    } else if (const std::string* data = disk_.fileData(a)) {
        content = *data;
    } else {
        return refusal(command);
    }
    std::string piece;
    if (*offset < content.size())
        piece = std::string(content.substr(static_cast<std::size_t>(*offset),
                                           static_cast<std::size_t>(std::min<std::uint64_t>(*length, content.size() - *offset))));
    if (disk_.isFolder(a)) {
        // The first emptyFolderReads reads of folders come back empty, each using up one. After
        // that folderReadLimit, unless it is 0, cuts longer pieces. Reads of files touch neither
        // setting.
        if (settings_.emptyFolderReads > 0) {
            --settings_.emptyFolderReads;
            piece.clear();
        } else if (settings_.folderReadLimit > 0 && piece.size() > settings_.folderReadLimit) {
            piece.resize(settings_.folderReadLimit);
        }
    } else if (settings_.padOddFileReads && *offset % 2 == 1 && !piece.empty()) {
        // The meter reads whole 16-bit words: data from an odd offset comes after one pad byte.
        piece.insert(piece.begin(), '\0');
    }
    // Built last, because the count must be that of the bytes really sent. With padding on, 4
    // bytes read from offset 3 of a longer file go out as 5, and the head says 5.
    std::string head = "#D," + fields[1] + "," + fields[2] + "," + fields[3] + "," + fields[4] + "," +
                       std::to_string(piece.size());
    // The upper-case reads carry one more field: "0" for the file being recorded.
    if (fields[1] == "R" || fields[1] == "Z") {
        bool recording = false;
        for (const Recording& r : recordings_) recording = recording || r.address == a;
        head += recording ? ",0" : ",1";
    }
    return head + ";" + piece;
}

}  // namespace tavrix::test
