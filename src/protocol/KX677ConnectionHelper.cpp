/*
 * Asks the meter for its intervals, live values, FFT settings and vibration mode, and stores a
 * setup as a named file. The queries are single exchanges whose answers are cut by position or
 * looked up in two tables. The setup write is a sequence: note both disks, move to the setup disk,
 * erase, upload, then move back to the working disk.
 */
#include "protocol/KX677ConnectionHelper.h"

#include <climits>
#include <map>
#include <stdexcept>

#include "foundation/LoggerClass.h"
#include "foundation/Utf8.h"
#include "protocol/FileHeader.h"

namespace tavrix {

using namespace std::chrono_literals;

namespace {

// FFT band width in Hz by the last character of the "#1,r?;" answer.
const std::map<char, int> bandTable{{'1', 20000}, {'2', 10000}, {'3', 5000}, {'4', 2500}, {'5', 1250},
                                    {'6', 625},   {'7', 312},   {'8', 156},  {'9', 78}};
// Number of FFT lines by the last character of the "#1,y?;" answer.
const std::map<char, int> linesTable{{'0', 1600}, {'1', 800}, {'2', 400}};

}  // namespace

std::vector<int> KX677ConnectionHelper::do_get_rolling_times() {
    const std::string answer = askOneValue("#7,LR;");
    try {
        const auto pieces = splitFields(withoutLast(answer));
        std::vector<int> times;
        // The last two fields hold the intervals: pieces "#7", "LR", "15m" and "90" give {900,
        // 90}. One unreadable field empties the whole list, so no partial result leaves here.
        for (std::size_t i = pieces.size() > 2 ? pieces.size() - 2 : 0; i < pieces.size(); ++i) {
            const std::string& piece = pieces[i];
            long long seconds = 0;
            if (!piece.empty() && piece.back() == 'm') {
                // Minutes past the int range in seconds are refused before they are multiplied.
                const long long minutes = wholeNumber(std::string_view(piece).substr(0, piece.size() - 1));
                if (minutes < INT_MIN / 60 || minutes > INT_MAX / 60) return {};
                seconds = minutes * 60;
            } else {
                seconds = wholeNumber(piece);
            }
            if (seconds < INT_MIN || seconds > INT_MAX) return {};
            times.push_back(static_cast<int>(seconds));
        }
        return times;
    } catch (const std::exception&) {
        return {};
    }
}

std::string KX677ConnectionHelper::do_getValues() {
    return link().read_singleStr("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;");
}

bool KX677ConnectionHelper::do_isSpectrumFFT() { return oneValue("#1,M?;", askOneValue("#1,M?;")) == "6"; }

bool KX677ConnectionHelper::do_isInVibrationsMode() {
    const std::string answer = askOneValue("#1,Z?;");
    return answer.size() >= 2 && answer[answer.size() - 2] == '0';
}

double KX677ConnectionHelper::do_getFFTSeparation() {
    try {
        auto lastCharacter = [&](const std::string& command) {
            const auto pieces = splitFields(withoutLast(askOneValue(command)));
            if (pieces.back().empty()) throw std::runtime_error("empty field");
            return pieces.back().back();
        };
        // Characters '1' and '0' give 20000 / 1600 = 12.5 Hz. The division is done in double,
        // because 312 / 1600 in whole numbers would be 0.
        auto band = bandTable.find(lastCharacter("#1,r?;"));
        if (band == bandTable.end()) throw std::runtime_error("error reading 67 FFT Separation");
        auto lines = linesTable.find(lastCharacter("#1,y?;"));
        if (lines == linesTable.end()) throw std::runtime_error("error reading 67 FFT Lines number");
        return static_cast<double>(band->second) / lines->second;
    } catch (const Disconnected&) {
        // A lost link keeps its own type, while other failures become one message.
        throw;
    } catch (const std::exception&) {
        throw std::runtime_error("error reading 67 Separation");
    }
}

bool KX677ConnectionHelper::do_writeSetup(std::string_view setupBytes, bool overwrite) {
    sleepFor(2s);
    auto prepared = prepareSetupBytes(setupBytes);
    if (!prepared) throw std::runtime_error("setup bytes could not be prepared");
    const std::string name = FileHeader::setupName(*prepared);
    if (!isUtf8(name)) throw std::runtime_error("setup name is not valid UTF-8");
    // The name goes into the meter's file commands: it must not be able to change them.
    if (isUnsafeName(name)) {
        logger().error("writeSetup: refused setup name " + bytesRepr(name));
        return false;
    }
    logger().info("writing setup with name " + name);
    // Both pairs are read before the first change, which would otherwise overwrite the knowledge
    // of where to return.
    const auto working = getWorkingDisk();
    const auto setup = getSetupDisk();
    auto changeTo = [&](const std::optional<std::vector<std::string>>& pair, const char* failure) {
        // A pair holds the disk first and the folder second, the reverse of the parameter order.
        // Comparing with true also treats a missing result as a failure.
        if (!pair || pair->size() < 2 || changeWorkingFolder((*pair)[1], wholeNumber((*pair)[0])) != true)
            throw std::runtime_error(failure);
    };

    logger().info("changing disk to setup " + (setup ? listText(*setup) : "None"));
    changeTo(setup, "error changing working folder to setup disk");
    if (overwrite) link().read_singleStr("#D,e," + name + ".KXT;");
    // A failed upload becomes false here and does not throw, so the step back to the working disk
    // still follows.
    const bool accepted =
        _writeSetup(*prepared, "#D,w," + name + ".KXT," + std::to_string(prepared->size()) + ",2;").value_or(false);
    logger().info("changing disk to working " + (working ? listText(*working) : "None"));
    changeTo(working, "error changing working folder to working disk");
    return accepted;
}

}  // namespace tavrix
