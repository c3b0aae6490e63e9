/*
 * Reports vibration mode without asking the meter, and gets the FFT flag and band separation from
 * two queries. An unknown flag or unreadable number throws, so no default value stands in for it.
 */
#include "protocol/KX683ConnectionHelper.h"

#include <charconv>
#include <stdexcept>

namespace tavrix {

bool KX683ConnectionHelper::do_isInVibrationsMode() { return true; }

double KX683ConnectionHelper::do_getFFTSeparation() {
    try {
        const auto pieces = splitFields(withoutLast(askOneValue("#7,FR;")));
        std::string_view text = pieces.back();
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        // std::from_chars accepts no leading '+', so "+3.125" would fail without this.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        double separation = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), separation);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            throw std::runtime_error("not a number");
        return separation;
    } catch (const Disconnected&) {
        // Keeps a lost link distinct from an unreadable answer.
        throw;
    } catch (const std::exception&) {
        throw std::runtime_error("error reading 683 Separation");
    }
}

bool KX683ConnectionHelper::do_isSpectrumFFT() {
    const std::string answer = link().read_singleStr("#S,CC;");
    const char flag = answer.size() >= 2 ? answer[answer.size() - 2] : '\0';
    if (flag == '1') return true;
    if (flag == '3') return false;
    throw std::runtime_error("Unknown Response 683 CC");
}

// True means that there is no spectrum. An answer under four bytes throws.
bool KX683ConnectionHelper::do_isSpectrumInResponse(std::string_view data) {
    return static_cast<unsigned char>(data.at(3)) == 32;
}

}  // namespace tavrix
