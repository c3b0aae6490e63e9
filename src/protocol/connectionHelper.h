#pragma once
// The protocol helper: the one object through which the rest of the service talks to one
// meter. Every meter operation becomes ASCII command exchanges over the meter's link. Every
// operation runs under the failure guard: a lost meter (Disconnected) reaches the caller, any
// other failure is logged and gives no value. The link's lock is not re-entrant, so nothing
// here that holds a transaction makes a single exchange or opens another transaction.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "links/ConnectionInterface.h"
#include "links/LogEnabler.h"
#include "protocol/DeviceFileInterface.h"
#include "protocol/FailureGuard.h"

namespace tavrix {

class FolderListingInterface;

// A numeric field of a meter command (an offset, a length, an address), given as a number or
// as its decimal text. Only a non-negative whole number, written in canonical decimal, ever
// reaches a command; anything else fails before the command is built.
class CommandNumber {
public:
    template <std::integral I>
    CommandNumber(I value) : number_(static_cast<long long>(value)) {
        if constexpr (std::is_signed_v<I>) {
            if (value < 0) valid_ = false;
        } else {
            if (static_cast<unsigned long long>(value) > 9223372036854775807ULL) valid_ = false;
        }
    }
    CommandNumber(std::string text) : text_(std::move(text)), isText_(true) {}
    CommandNumber(const char* text) : CommandNumber(std::string(text ? text : "")) {}

    // std::invalid_argument unless a non-negative whole number.
    long long value() const;
    // Canonical decimal text of value().
    std::string text() const;
    // The number 0 or the empty text: "not given" where a length may be asked of the meter.
    bool isUnset() const { return isText_ ? text_.empty() : (valid_ && number_ == 0); }

private:
    long long number_ = 0;
    std::string text_;
    bool isText_ = false;
    bool valid_ = true;
};

// The spectrum as the poll loop takes it: band values, then the FFT band separation and the
// FFT flag, each no value when its query failed.
struct SpectrumList {
    std::vector<double> values;
    std::optional<double> fftSeparation;
    std::optional<bool> isFFT;
    bool operator==(const SpectrumList&) const = default;
};

// The file the meter is recording: the four texts of its "#D,W;"/"#D,L;" answer.
struct CurrentFileData {
    std::string name;
    std::string size;
    std::string address;
    std::string folderOffset;
    bool operator==(const CurrentFileData&) const = default;
};

// Head of a bulk answer: index of its first ";" (-1 when none) and the byte count, a number or,
// when the field is not a decimal integer, the field's text.
struct BulkHead {
    long long commandposition = -1;
    std::variant<long long, std::string> incoming_bytes;
};

// The helper's waits and its interval clock; tests replace them so nobody sleeps for real.
struct HelperTiming {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    static HelperTiming real();
};

class connectionHelper : public DeviceFileInterface {
public:
    // Asks the meter's serial (guarded). A Disconnected during that question ends construction.
    // logController null: the one switch shared by every helper made without one.
    explicit connectionHelper(std::shared_ptr<ConnectionInterface> connectionInterface,
                              LogEnablerPtr logController = nullptr,
                              HelperTiming timing = HelperTiming::real());
    ~connectionHelper() override = default;
    connectionHelper(const connectionHelper&) = delete;
    connectionHelper& operator=(const connectionHelper&) = delete;

    static const LogEnablerPtr& defaultLogEnabler();
    // The meter-file-system layer's listing, used by deleteFile; process-wide.
    static void setFolderListing(std::shared_ptr<FolderListingInterface> listing);

    const std::shared_ptr<ConnectionInterface>& connectionInterface() const { return link_; }
    const LogEnablerPtr& logCondition() const { return logCondition_; }
    // The serial asked during construction; no value when that question failed.
    const std::optional<std::string>& serial() const { return serial_; }
    // Text form of the helper in log lines: its class name.
    std::string className() const;

    // ---- identity, status and live queries
    bool clear_queue();
    bool set_measurement_active(bool turn_on = true);
    // The meter's serial, asked again until usable; the empty text when the question failed.
    std::string get_serial() override;
    std::optional<long long> getMemorySize();
    std::optional<std::string> getFirmware();
    std::optional<std::string> getDeviceName();
    std::optional<long long> getFreeMemory();
    std::optional<long long> getBattery();
    std::optional<std::string> getIntegrationPeriod();
    std::optional<std::string> getSpectrumType();
    std::optional<std::string> get_status();
    std::optional<std::string> getValues();
    std::optional<std::string> getAveragedValues();
    std::optional<std::string> getGeneralValues();
    std::optional<std::string> readVibrations();
    std::optional<bool> isInVibrationsMode();
    std::optional<std::vector<int>> get_rolling_times();
    std::optional<std::vector<std::string>> getWorkingDisk();
    std::optional<std::vector<std::string>> getSetupDisk();
    // Whether the meter accepted the setup; false on a refusal, a failed exchange or a name
    // that would change the command.
    bool applySetup(const std::string& setupName = "SETTINGS");
    std::optional<std::chrono::local_seconds> getDeviceTime();

    // ---- spectrum reads
    std::optional<bool> isSpectrumInResponse(std::string_view data);
    std::optional<SpectrumList> read_spectrum(bool add_to_Log = true, int timeout = 5000,
                                              const std::string& command = "#3,A?;");
    std::optional<bool> isSpectrumFFT();
    std::optional<double> getFFTSeparation();
    std::optional<std::vector<double>> _read_spectrum(bool add_to_Log = true, int timeout = 5000,
                                                      const std::string& command = "#3,A?;");
    std::optional<std::string> _read_spectrumBytes(bool add_to_Log = true, int timeout = 5000,
                                                   const std::string& command = "#3,A?;");

    // ---- setup transfer
    std::optional<std::string> downloadSetup();
    std::optional<std::string> loadSetup(const CommandNumber& offset = 0,
                                         const std::optional<CommandNumber>& length = std::nullopt);
    std::optional<std::string> prepareSetupBytes(std::string_view setupBytes);
    // Whether the meter accepted the setup; no value when the write could not be made.
    std::optional<bool> writeSetup(std::string_view setupBytes, bool overwrite = false);
    // One upload and the meter's answer: whether it accepted (false on a time-out, an empty
    // answer or a refusal).
    std::optional<bool> _writeSetup(std::string_view setupBytes, const std::string& setupCommand);

    // ---- disk, folder and file commands
    std::optional<bool> changeWorkingFolder(const CommandNumber& folderAddress,
                                            const CommandNumber& diskAddress = 0);
    std::optional<bool> deleteFile(const std::string& path);
    std::optional<bool> eraseDisk();
    std::optional<std::string> read_current_WavName();
    std::optional<std::string> read_current_KXLName();
    std::optional<CurrentFileData> read_current_file_data(bool isWav = false);
    // The paths of the files the meter is recording, as the working folder's files are listed
    // ("/" and the name): none while its measurement is stopped; no value when the meter's
    // answers do not tell.
    std::optional<std::vector<std::string>> recordingPaths();

    // The current-file probe "#D,R,0,<address>,0,0;": whether the file at `fileAddress` is the
    // one the meter is recording (the last field of its answer is "0"). No value when the
    // exchange fails or the address cannot be put into the command.
    std::optional<bool> isCurrentFile(const CommandNumber& fileAddress);

    // ---- bulk reads and file transfer
    std::optional<BulkHead> parse_first(std::string_view data, int dataCountId = -1);
    std::optional<std::string> _download_part(const std::string& command);
    std::optional<std::string> readFolderData(long long folderAddress, long long offset,
                                              long long length) override;
    std::optional<std::string> _readFolderData(const std::string& command);
    std::optional<long long> read_fat_size(const CommandNumber& offset);
    std::optional<std::string> fat_command(const CommandNumber& offset,
                                           const CommandNumber& address = 5);
    std::optional<std::string> construct_load_file_command(const CommandNumber& file_address,
                                                           const CommandNumber& size,
                                                           const CommandNumber& current_size = "0");

    // Time-outs the links take when their callers name none.
    static constexpr int defaultWriteTimeout = 4000;
    static constexpr int defaultReadTimeout = 1000;
    // The largest setup a meter holds; a longer announced setup is refused before it is read.
    static constexpr long long maxSetupLength = 65536;
    // The longest wait of one read in a bulk answer, however long the answer.
    static constexpr int maxBulkReadTimeout = 15000;
    // The most a bulk answer's text head may hold before its ";".
    static constexpr std::size_t maxBulkHead = 1024;

protected:
    // The per-model variants replace these bodies; the public operations above run them under
    // the failure guard, so a variant's call of the base body is not guarded twice.
    virtual SpectrumList do_read_spectrum(bool add_to_Log, int timeout, const std::string& command);
    virtual bool do_isSpectrumFFT();
    virtual double do_getFFTSeparation();
    virtual bool do_isSpectrumInResponse(std::string_view data);
    virtual std::string do_getValues();
    virtual bool do_isInVibrationsMode();
    virtual std::vector<int> do_get_rolling_times();
    virtual bool do_writeSetup(std::string_view setupBytes, bool overwrite);

    ConnectionInterface& link() const { return *link_; }
    void sleepFor(std::chrono::milliseconds pause) const { timing_.sleep(pause); }

    // One exchange of a one-value query ("#1,<letter>?;" or "#7,<two letters>;"): the answer,
    // accepted only when it begins with the command's full head ("#1,W", "#7,UN,"). Another
    // query's late answer empties the receive queue and fails.
    std::string askOneValue(const std::string& command, int timeout = 5000);
    // The value of a one-value answer: without its head and its final ";".
    static std::string oneValue(const std::string& command, const std::string& answer);
    // Rolling-interval lengths from the last two fields of the answer to `command`, each read
    // from its fourth character on; the empty list when the answer does not parse.
    std::vector<int> rollingTimesFromFields(const std::string& command);
    // A setup or file name that would change the command it is put into.
    static bool isUnsafeName(std::string_view name);

    // Answer cutting, bounds-checked.
    static std::vector<std::string> splitFields(std::string_view text, char separator = ',');
    static std::string withoutLast(std::string_view text);
    static bool isRefusal(std::string_view answer);
    static long long wholeNumber(std::string_view text);
    static std::string listText(const std::vector<std::string>& items);

private:
    template <class F>
    auto guarded(std::string_view name, F&& body) {
        return guard_.run(name, std::forward<F>(body));
    }
    // Runs body holding the link's lock; the lock is released on every path.
    template <class F>
    auto inTransaction(F&& body) -> std::invoke_result_t<F>;

    std::optional<std::string> serialQuery();
    std::string acceptOneValue(const std::string& command, const std::string& answer);
    // One look at the working folder; a busy meter is given one second.
    void busyCheck();
    std::vector<std::string> diskPair(const std::string& command);
    std::string downloadPartBody(const std::string& command);
    std::string readFolderDataBody(const std::string& command);
    // Inside a bulk read's transaction: drops what the meter sends beyond the length asked.
    void dropUnasked(const char* who);
    std::optional<bool> deleteFileBody(const std::string& path);
    bool writeSetupUpload(std::string_view setupBytes, const std::string& setupCommand);
    std::optional<std::string> currentName(const std::string& command, const char* extension);
    // The measurement state of "#1,S?;"; a refusal counts as stopped ("0").
    std::string measurementState();

    std::shared_ptr<ConnectionInterface> link_;
    LogEnablerPtr logCondition_;
    HelperTiming timing_;
    const std::string _type;
    FailureGuard guard_;
    std::optional<std::string> serial_;
};

}  // namespace tavrix
