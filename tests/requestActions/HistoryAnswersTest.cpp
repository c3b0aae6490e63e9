// Every history answer of a filled hour, byte for byte as the service gave it while its history
// kept each second in plain slots: the answers' lengths and digests were recorded then.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "LiveActionRig.h"
#include "Measurement/MeasurementMapFactory.h"
#include "support/SimulatedMeterModel.h"

namespace tavrix {
namespace {

using test::LiveRig;
using test::request;

// FNV-1a: the same 64 bits for the same text on every machine.
std::uint64_t digestOf(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// A meter's hour as its session makes it: the simulated meter's answers to the commands it
// gets, one second apart, parsed. From minute 20 to 30 it reports fewer results (columns that
// vanish and come back) and from minute 40 to 45 it is away (seconds without data); every
// seventh second has no spectrum.
void fillHour(LiveRig& rig, const std::string& type, const std::string& serial, bool vibration, double t0) {
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'766'000'000));
    test::SimulatedMeterSettings settings;
    settings.type = type;
    settings.serial = serial;
    settings.vibrationMode = vibration;
    settings.measuring = true;
    test::SimulatedMeterModel model(settings, [&at] { return at; });
    std::string full = "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;";
    std::string fewer = "#2,M?,R?,P?;";
    if (vibration) {
        const std::string letters = MeasurementMapFactory::create(type, true)->letters();
        full = fewer = "#2,";
        for (char letter : letters) (full += letter) += ',';
        for (char letter : letters.substr(0, 2)) (fewer += letter) += ',';
        full += "?;";
        fewer += "?;";
    }
    const std::string general = model.answer("#1;").bytes;
    for (int i = 0; i < deviceBuffer::CAPACITY; ++i, at += std::chrono::seconds(1)) {
        const double ts = t0 + i + 0.123456;
        if (i >= 2400 && i < 2700) {
            rig.store().putBuffer(nullptr, serial, ts);
            continue;
        }
        Measurement::Args args;
        args.deviceInfo = DeviceInfo(DeviceInfo::Fields{.serial = serial, .type = type, .subtype = "1"});
        args.values = model.answer(i >= 1200 && i < 1800 ? fewer : full).bytes;
        if (!vibration) args.averaged = model.answer("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;").bytes;
        args.general = general;
        if (i % 7 != 3) {
            args.spectrumval = model.spectrumValues();
            args.spectrumval.push_back(type == "683" ? 0.8 : deviceBuffer::NaN);
            args.spectrumval.push_back(0.0);
        }
        args.spectrumtype = std::string("3");
        args.status = "1";
        args.rollingtimes = {900, 3600};
        args.measurementType = vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND;
        Measurement m(std::move(args));
        m.parse();
        rig.store().putBuffer(std::make_shared<const Measurement>(std::move(m)), serial, ts);
    }
}

struct Recorded {
    const char* name;
    std::size_t length;
    std::uint64_t digest;
};

TEST(HistoryAnswers, AFilledHourAnswersByteForByteAsRecorded) {
    LiveRig rig;
    rig.attach("677", "51001");
    rig.attach("683", "51002");
    rig.attach("677", "51003", true);
    const double t0 = LiveRig::start - deviceBuffer::CAPACITY;
    fillHour(rig, "677", "51001", false, t0);
    fillHour(rig, "683", "51002", true, t0);
    fillHour(rig, "677", "51003", true, t0);
    const Json all = {"51001", "51002", "51003"};
    struct Asked {
        const char* name;
        Json command;
        bool later;  // asked again once the trailing gap has begun
    };
    const std::vector<Asked> requests = {
        {"results, the hour", request("getResultsHistory", {{"period", 3600}}), true},
        {"results, averaged", request("getResultsHistory", {{"period", 3600}, {"average", true}}), false},
        {"results, vibration in dB", request("getResultsHistory", {{"period", 3600}, {"vibrationsDB", true}}), false},
        {"results, five minutes by name",
         request("getResultsHistory", {{"period", 300}, {"results", {"LAeq", "LAFmax", "Max X", "RMS Y", "Peak Z"}}}), true},
        {"results, one meter, a minute", request("getResultsHistory", {{"devices", {"51002"}}, {"period", 60}}), true},
        {"spectrum, the hour", request("getSpectrumHistory", {{"devices", all}, {"period", 3600}}), false},
        {"spectrum, a quarter in dB", request("getSpectrumHistory", {{"devices", all}, {"period", 900}, {"vibrationsDB", true}}), false},
        {"spectrum, bands and axes by name",
         request("getSpectrumHistory", {{"devices", all}, {"period", 900}, {"results", {"1.0k", "2.0", "[Y] 2.0", "[z]  4.0"}}}),
         true},
    };
    // Just after the last second, and 100 s later (a trailing gap).
    const std::vector<double> times = {t0 + deviceBuffer::CAPACITY - 1 + 0.5, t0 + deviceBuffer::CAPACITY + 99.75};
    const std::vector<Recorded> recorded = {
        // All three meters: the first recording lacked the one whose seconds were still queued
        // for the history writer when the meters were listed.
        {"results, the hour", 1353545, 0x0a98ac7fbb13a153ull},
        {"results, averaged", 303527, 0x4773064556677a11ull},
        {"results, vibration in dB", 1219543, 0x35a37a8551bb1ee9ull},
        {"results, five minutes by name", 19223, 0x3c501fc4340037d6ull},
        {"results, one meter, a minute", 11358, 0xd3d9038f14186012ull},
        {"spectrum, the hour", 6746225, 0x4373c92bdf87b660ull},
        {"spectrum, a quarter in dB", 2416956, 0xafc9a880a2ac8e3dull},
        {"spectrum, bands and axes by name", 75013, 0x6d96b8f59f4f7408ull},
        {"results, the hour, later", 1345848, 0xf683015441af0b1dull},
        {"results, five minutes by name, later", 17847, 0x1911a21d31fdeaecull},
        {"results, one meter, a minute, later", 8699, 0xbca354362e001a06ull},
        {"spectrum, bands and axes by name, later", 69731, 0x8128655b54405756ull},
    };
    std::string actual;
    std::size_t k = 0;
    for (double now : times) {
        rig.clock.set(now);
        for (const auto& [name, command, later] : requests) {
            if (now != times.front() && !later) continue;
            const std::string text = rig.runText(command);
            const std::string what = std::string(name) + (now == times.front() ? "" : ", later");
            char line[200];
            std::snprintf(line, sizeof line, "        {\"%s\", %zu, 0x%016llxull},\n", what.c_str(), text.size(),
                          static_cast<unsigned long long>(digestOf(text)));
            actual += line;
            EXPECT_GT(text.size(), 100u) << what;
            if (k < recorded.size()) {
                EXPECT_EQ(what, recorded[k].name);
                EXPECT_EQ(text.size(), recorded[k].length) << what;
                EXPECT_EQ(digestOf(text), recorded[k].digest) << what;
            }
            ++k;
        }
    }
    EXPECT_EQ(k, recorded.size()) << "answers now:\n" << actual;
}

}  // namespace
}  // namespace tavrix
