#pragma once
// The operations a session asks of a meter's protocol helper, chosen one at a time by the fuzz
// input; the reads that name a length must give no more bytes than asked.
#include <chrono>
#include <memory>

#include "FuzzInput.h"
#include "protocol/FailureGuard.h"
#include "protocol/connectionHelper.h"

namespace tavrix::fuzz {

// Waits cost nothing; the clock moves a second at each look, so every deadline comes.
inline HelperTiming playedTiming() {
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    return {[](std::chrono::milliseconds) {}, [clock] { return *clock += std::chrono::seconds(1); }};
}

// A length the input chooses: small ones mostly, so the answers can hold them.
inline long long lengthOf(unsigned char choice) { return choice < 200 ? choice + 1 : 512LL * (choice - 199); }

inline void meterOperation(connectionHelper& meter, FuzzInput& input) {
    const unsigned char op = input.byte();
    switch (op % 26) {
        case 0: (void)meter.get_serial(); break;
        case 1: (void)meter.getMemorySize(); break;
        case 2: (void)meter.getFirmware(); break;
        case 3: (void)meter.getDeviceName(); break;
        case 4: (void)meter.getFreeMemory(); break;
        case 5: (void)meter.getBattery(); break;
        case 6: (void)meter.getIntegrationPeriod(); break;
        case 7: (void)meter.getSpectrumType(); break;
        case 8: (void)meter.get_status(); break;
        case 9: (void)meter.getValues(); break;
        case 10: (void)meter.getAveragedValues(); break;
        case 11: (void)meter.getGeneralValues(); break;
        case 12: (void)meter.readVibrations(); break;
        case 13: (void)meter.isInVibrationsMode(); break;
        case 14: (void)meter.get_rolling_times(); break;
        case 15: (void)meter.getWorkingDisk(); break;
        case 16: (void)meter.getSetupDisk(); break;
        case 17: (void)meter.getDeviceTime(); break;
        case 18: (void)meter.read_spectrum(); break;
        case 19: (void)meter.isSpectrumFFT(); break;
        case 20: (void)meter.getFFTSeparation(); break;
        case 21: (void)meter.downloadSetup(); break;
        case 22: {
            const long long length = lengthOf(input.byte());
            const auto setup = meter.loadSetup(0, length);
            // The setup's bytes follow a nine-byte head.
            if (setup) FUZZ_CHECK(static_cast<long long>(setup->size()) <= length + 9);
            break;
        }
        case 23: {
            const long long length = lengthOf(input.byte());
            const auto folder = meter.readFolderData(input.byte(), 0, length);
            if (folder) FUZZ_CHECK(static_cast<long long>(folder->size()) <= length);
            break;
        }
        case 24: {
            const long long length = lengthOf(input.byte());
            const auto command = meter.construct_load_file_command(input.byte(), length, 0);
            FUZZ_CHECK(command.has_value());
            // A piece announced longer than asked is refused to the caller, by name; the
            // downloader ends the transfer on it.
            try {
                const auto part = meter._download_part(*command);
                if (part) FUZZ_CHECK(static_cast<long long>(part->size()) <= length);
            } catch (const RefusedAnswer&) {
            }
            break;
        }
        default: (void)meter.read_current_file_data(op & 0x80); break;
    }
}

}  // namespace tavrix::fuzz
