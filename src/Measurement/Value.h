#pragma once
// The named result values: the common base, and one band of a spectrum.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/JsonText.h"

namespace tavrix {

// What a result is built from: the meter's text, a number, a flag, a list, or nothing.
// A text must be a decimal number as a whole (or an infinity / not-a-number word);
// anything that is no number makes the reading "N/A".
class Reading {
public:
    Reading() : Reading(std::string_view("?")) {}
    Reading(std::nullptr_t) : json_(nullptr), kind_(Kind::json) {}
    Reading(std::string_view text) : text_(text), kind_(Kind::text) {}
    Reading(const char* text) : Reading(std::string_view(text)) {}
    Reading(const std::string& text) : Reading(std::string_view(text)) {}
    Reading(double number) : number_(number), kind_(Kind::number) {}
    Reading(float number) : Reading(static_cast<double>(number)) {}
    Reading(int number) : Reading(static_cast<double>(number)) {}
    Reading(long number) : Reading(static_cast<double>(number)) {}
    Reading(long long number) : Reading(static_cast<double>(number)) {}
    Reading(bool flag) : flag_(flag), kind_(Kind::flag) {}
    Reading(std::vector<double> list) : list_(std::move(list)), kind_(Kind::list) {}
    // Any JSON value: a number, flag, text, list; everything else is "N/A".
    Reading(Json any) : json_(std::move(any)), kind_(Kind::json) {}

    // The stored form: a float, a list of floats, a flag, or the text "N/A".
    Json toValue() const;

private:
    enum class Kind { text, number, flag, list, json };
    std::string_view text_;
    double number_ = 0;
    bool flag_ = false;
    std::vector<double> list_;
    Json json_;
    Kind kind_;
};

template <class T, class... A>
std::unique_ptr<T> makeValue(A&&... args);

// Base of every result. Build results with makeValue<Class>(...): the name is fixed by the
// most derived class's naming rule once its constructor has run.
class Value {
protected:
    // Only makeValue can build a value, so no value escapes unnamed.
    class Key {
        Key() = default;
        template <class T, class... A>
        friend std::unique_ptr<T> makeValue(A&&... args);
    };

public:
    virtual ~Value() = default;

    std::string name;
    // A float, an integer (after a unit conversion), a list of numbers, a flag, or "N/A".
    Json value;
    std::string unit;
    // The reading and unit as received; never changed after construction.
    Json _originalValue;
    std::string _originalUnit;

    // The result's name from what the class knows; nothing for a spectrum band.
    virtual std::optional<std::string> construct_name() const = 0;
    // {"name": ..., "value": ..., "unit": ...}
    virtual Json get() const;
    // The class's own name ("Leq", "SpectrumValue", ...).
    virtual std::string_view className() const = 0;
    virtual std::unique_ptr<Value> clone() const = 0;
    // True for the sound and vibration results: equality by name holds against them.
    virtual bool isMeasurementValue() const { return false; }

    // Equal when either is a sound or vibration result with the same name; otherwise only
    // the same object.
    friend bool operator==(const Value& a, const Value& b);
    // A value equals the text of its name.
    friend bool operator==(const Value& a, std::string_view text) { return a.name == text; }
    std::size_t hash() const;

    // Name, reading and unit one after the other: "LAeq45.3dB", "31.5[1.5, 2.0]dB".
    std::string toText() const;

    // Keeps the integer part of x and sig significant digits of its fraction; an integral x
    // comes back as an integer. Throws for NaN or infinity.
    static Json round_sig(double x, int sig = 2);

    // "name", "value" or "unit" (exact case); nothing for any other key.
    std::optional<Json> operator[](std::string_view key) const;

protected:
    Value(Key, const Reading& reading = Reading(), std::optional<std::string> unit = std::nullopt);
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;

private:
    template <class T, class... A>
    friend std::unique_ptr<T> makeValue(A&&... args);
    void nameFromRule() {
        if (auto n = construct_name()) name = std::move(*n);
    }
};

template <class T, class... A>
std::unique_ptr<T> makeValue(A&&... args) {
    std::unique_ptr<T> v(new T(Value::Key{}, std::forward<A>(args)...));
    v->nameFromRule();
    return v;
}

// The name, clone and class name every concrete value class declares alike.
#define TAVRIX_VALUE_CLASS(Class)                                                   \
public:                                                                             \
    static constexpr std::string_view staticClassName = #Class;                     \
    std::string_view className() const override { return staticClassName; }         \
    std::unique_ptr<Value> clone() const override {                                 \
        return std::unique_ptr<Value>(new Class(*this));                            \
    }                                                                               \
                                                                                    \
protected:                                                                          \
    Class(const Class&) = default

// One band of a spectrum, named by its label.
class SpectrumValue : public Value {
    TAVRIX_VALUE_CLASS(SpectrumValue);

public:
    SpectrumValue(Key k, std::string label, const Reading& reading,
                  std::optional<std::string> unit = std::nullopt);
    // A band has no naming rule of its own: the label is its name.
    std::optional<std::string> construct_name() const override { return std::nullopt; }
};

// One band of a three-axis vibration spectrum: a list [X, Y, Z] (a single number is wrapped).
class SpectrumValueVibrations : public SpectrumValue {
    TAVRIX_VALUE_CLASS(SpectrumValueVibrations);

public:
    SpectrumValueVibrations(Key k, std::string label, std::vector<double> values,
                            std::string unit = "dB");
    SpectrumValueVibrations(Key k, std::string label, double single, std::string unit = "dB");
    // Converts this band in place (UnitConverter).
    void change_unit(const std::string& unit);
};

using ValuePtr = std::unique_ptr<Value>;
using ValueList = std::vector<ValuePtr>;

}  // namespace tavrix
