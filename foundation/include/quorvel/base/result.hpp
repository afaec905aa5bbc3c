#pragma once
// Failures are values: every fallible operation returns Result<T>, which holds
// either the value or an Error with a chain of context texts (outermost first).

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The outermost text: the one a worker shows after its own prefix.
    const std::string& message() const;
    // Every text from the outermost to the root cause.
    const std::vector<std::string>& chain() const { return chain_; }
    // "outer: inner: root".
    std::string full() const;

    // Wraps this error in a further context text.
    Error&& context(std::string outer) &&;
    Error& context(std::string outer) &;

  private:
    std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    // Adds a context text to a failure; a success passes through.
    Result context(std::string outer) && {
        if (!ok()) return std::move(*this).error().context(std::move(outer));
        return std::move(*this);
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return err_; }
    Error&& error() && { return std::move(err_); }

    Result context(std::string outer) && {
        if (failed_) err_.context(std::move(outer));
        return std::move(*this);
    }

  private:
    Error err_;
    bool failed_ = false;
};

using Status = Result<void>;

inline Error make_error(std::string message) { return Error(std::move(message)); }

}  // namespace quorvel
