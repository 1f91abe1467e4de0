#pragma once

// The command line of a tool with options: "--name", "--name VALUE" and
// "--name=VALUE", "--" to end the options, everything else an operand.
//
//     OptionReader options(argc, argv);
//     while (options.next()) {
//         if (options.is("--help")) { ... }
//         else if (options.takes("--memory")) { use options.value() or
//                                                report options.missing() }
//         else if (options.is_option()) { unknown option }
//         else { operand: options.current() }
//     }

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace varnquery {

class OptionReader {
public:
    OptionReader(int argc, const char* const argv[]) : argc_(argc), argv_(argv) {}

    // Moves to the next argument; false when there is none.
    bool next()
    {
        value_ = {};
        missing_ = false;
        if (++index_ >= argc_) {
            return false;
        }
        current_ = argv_[index_];
        if (!options_done_ && current_ == "--") {
            options_done_ = true;
            return next();
        }
        return true;
    }

    [[nodiscard]] std::string_view current() const { return current_; }
    // An option: starts with "-" (and is not "-" alone) before any "--".
    [[nodiscard]] bool is_option() const
    {
        return !options_done_ && current_.size() > 1 && current_.front() == '-';
    }
    [[nodiscard]] bool is(std::string_view name) const
    {
        return !options_done_ && current_ == name;
    }

    // True when the argument is the option `name`, with its value taken
    // from "=VALUE" or from the next argument (missing() when there is none).
    bool takes(std::string_view name)
    {
        if (options_done_) {
            return false;
        }
        if (current_ == name) {
            if (index_ + 1 >= argc_) {
                missing_ = true;
            } else {
                value_ = argv_[++index_];
            }
            return true;
        }
        if (current_.size() > name.size() && current_.compare(0, name.size(), name) == 0 &&
            current_[name.size()] == '=') {
            value_ = current_.substr(name.size() + 1);
            return true;
        }
        return false;
    }
    [[nodiscard]] std::string_view value() const { return value_; }
    [[nodiscard]] bool missing() const { return missing_; }

    // The value as a whole decimal number of the type, or false.
    template <typename Number> [[nodiscard]] bool number(Number& result) const
    {
        const char* const first = value_.data();
        const char* const last = first + value_.size();
        const auto [end, error] = std::from_chars(first, last, result);
        return !value_.empty() && error == std::errc() && end == last;
    }

private:
    int argc_;
    const char* const* argv_;
    int index_ = 0;
    bool options_done_ = false;
    std::string_view current_;
    std::string_view value_;
    bool missing_ = false;
};

} // namespace varnquery
