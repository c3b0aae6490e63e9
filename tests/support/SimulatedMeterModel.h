#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/SimulatedDisk.h"

namespace tavrix::test {

// What a simulated meter is: identity, setup and state. Unset optional members take the
// value that suits the type (see SimulatedMeterModel).
struct SimulatedMeterSettings {
    std::string type = "677";
    std::string subtype = "1";
    std::string serial = "12345";
    std::string firmware = "1.23";
    std::string deviceName = "SIM METER";
    long long memorySize = 7811072;  // 512-byte sectors
    int battery = 87;
    int charging = 1;
    bool measuring = false;
    std::string integrationPeriod = "1s";
    // Spectrum-type code: "2" 1/1 octave, "3" 1/3 octave, "6" FFT, "15" 1/6 octave, "16" 1/12 octave ...
    std::string spectrumType = "3";
    std::optional<bool> vibrationMode;      // default: true for 612, 683, 684
    std::optional<int> spectrumBands;       // default: by type and spectrum type
    bool spectrumEmpty = false;             // answer the spectrum query with the empty marker
    unsigned char emptyMarker = 0x20;
    char fftBandChar = '1';                 // answer to "#1,r?;": 1 = 20 kHz ... 9 = 78 Hz
    char fftLinesChar = '2';                // answer to "#1,y?;": 0 = 1600, 1 = 800, 2 = 400 lines
    std::string separation683 = "0.8";      // answer to "#7,FR;" outside FFT mode
    std::vector<int> rollingTimes{900, 3600};
    std::size_t recordInitialBytes = 64;    // a recording starts with its header
    std::size_t recordBytesPerSecond = 1000;
    bool recordAudio = false;               // a measurement also records a ".WAV" file
    bool keepsRecording = true;             // refuses to delete a file it is recording
    std::size_t setupLength = 2050;
    std::string setupName = "SETTINGS";
    std::optional<int> setupTypeCode;       // default: the type number; 6797 for the 679 family
    std::chrono::seconds clockOffset{0};    // the meter's clock against the simulator's clock
    bool padOddFileReads = false;           // a file read at an odd offset sends one pad byte first
    std::size_t folderReadLimit = 0;        // a folder read answers at most this many bytes (0: all)
    int emptyFolderReads = 0;               // the next folder reads answer with no data
};

// The answer to one command: its bytes, or silence.
struct SimulatedReply {
    std::string bytes;
    bool silent = false;
};

// The meter behind the wire: answers each command from its state. Not thread-safe; the
// SimulatedMeter guards it.
//
// Answer forms where the gateway reads fields by position:
//   "#1,N?;" -> "#1,N12345;"      "#7,US;" -> "#7,US,1;"      "#7,BS;" -> "#7,BS,87,1;"
//   "#1;"    -> "#1,M3,S1,F2:1,...,Xa1,U677;" (the type token last: it carries the ";")
//   "#2,..." -> "#2,1,M45.3,R40.1,...,2,...,3,...;" with the letters asked, in order
//   "#3,A?;" and "#3;" -> "#3;" 0x01, byte count (LE16), values in hundredths (LE16 signed)
//   "#S,BT,BU;" -> "#S,BT=900,BU=3600;"   "#1,Xu?,Xt?;" -> "#1,Xu=900,Xt=3600;"
//   "#S,CC;" -> "#S,CC=3;" ("1" in FFT mode)   "#7,LR;" -> "#7,LR,15m,60m;"
//   "#D,d,?;" -> "#D,d,<disk>,<folder>,0;" (a fifth field, so the folder has no ";")
//   "#D,r,0,<a>,<o>,<l>;" -> "#D,r,0,<a>,<o>,<count>;" + data; "#D,R,..." adds ",0" for the
//   file being recorded, ",1" otherwise
//   "#D,L;" -> "#D,L,<name>,<size>,<address>,0,<entry offset>;"
//   "#4,4,?;" -> "#4,4,<length>;"   "#4,4,<o>,<l>;" -> "#4,4,DAT;" + setup bytes
//   "#9,<mode>,<count>," + bytes -> "#9;"   "#D,w,<name>,<count>,2;" + bytes -> "#D,w;"
// Orders ("#1,S1;", "#1,S0;") are not answered; what the meter does not know it refuses.
class SimulatedMeterModel {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using TimePoint = std::chrono::system_clock::time_point;

    explicit SimulatedMeterModel(SimulatedMeterSettings settings = {}, Clock clock = {});

    // One command as received ("#1,N?;"), with the bytes of an upload that followed its head.
    SimulatedReply answer(const std::string& command, const std::string& payload = {});

    SimulatedMeterSettings& settings() { return settings_; }
    const SimulatedMeterSettings& settings() const { return settings_; }
    SimulatedDisk& disk();
    TimePoint now() const;

    bool measuring() const { return settings_.measuring; }
    void setMeasuring(bool on);
    bool vibrationMode() const;
    bool spectrumIsFft() const;

    // Live values as the meter shows them in the current second.
    std::vector<double> spectrumValues() const;
    double liveValue(char letter, int profile, bool averaged) const;

    // The active setup (the meter's setup answer without its head).
    const std::string& setup() const { return setup_; }
    void setSetup(std::string bytes) { setup_ = std::move(bytes); }

    std::uint32_t workingFolder() const { return workingFolder_; }
    int workingDisk() const { return workingDisk_; }
    // Addresses of the files being recorded (empty while not measuring).
    std::optional<std::uint32_t> recordingFile(bool wav);

    // The byte at `index` of a recorded file at `address`.
    static char recordedByte(std::uint32_t address, std::size_t index);
    // The refusal a meter gives to a command: "#1,N?;", "#D,e,?;", "#2,?;" ...
    static std::string refusal(const std::string& command);
    // The setup a meter of this type starts with.
    static std::string defaultSetup(const SimulatedMeterSettings& s);
    // The comma fields of a command or answer.
    static std::vector<std::string> splitFields(const std::string& text);
    // A field of decimal digits only (at most 18), or nothing.
    static std::optional<std::uint64_t> parseNumber(const std::string& field);

private:
    struct Recording {
        std::uint32_t address;
        bool wav;
        TimePoint started;
    };

    void advance();
    std::string setupAnswer() const;
    std::string resultsAnswer(const std::vector<std::string>& fields) const;
    std::string spectrumAnswer() const;
    std::string rollingAnswer(const std::string& command, const std::vector<std::string>& fields) const;
    std::string diskAnswer(const std::string& command, const std::vector<std::string>& fields,
                           const std::string& payload);
    std::string bulkAnswer(const std::string& command, const std::vector<std::string>& fields);
    std::string setupTransferAnswer(const std::string& command, const std::vector<std::string>& fields);
    std::string clockAnswer() const;
    int spectrumBandCount() const;
    long long tick() const;

    SimulatedMeterSettings settings_;
    Clock clock_;
    SimulatedDisk disk_;
    std::string setup_;
    std::uint32_t workingFolder_;
    int workingDisk_ = 0;
    std::vector<Recording> recordings_;
    unsigned recordingNumber_ = 0;
};

}  // namespace tavrix::test
