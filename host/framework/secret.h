// Bytes and text that are zeroed when they die: passwords, keys, clipboard secrets.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework {

inline void wipe(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

inline void wipe(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

// A string that wipes its buffer on destruction and on reassignment. The capacity is reserved up
// front so appends never leave an unwiped copy behind in a freed buffer.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string&& text) : text_(std::move(text)) { wipe_moved(text); }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe_moved(other.text_); }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe(text_);
            text_ = std::move(other.text_);
            wipe_moved(other.text_);
        }
        return *this;
    }
    ~SecretString() { wipe(text_); }

    std::string_view view() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

private:
    // A short text moves by copy, out of the string's own inner buffer, which keeps the characters.
    static void wipe_moved(std::string& moved) {
        sodium_memzero(moved.data(), moved.capacity());
        moved.clear();
    }

    std::string text_;
};

// Zeroes the stack just below the caller, where calls that have returned left their locals behind
// (a parser's buffer holding the text it read). Called right after such calls.
[[gnu::noinline]] inline void scrub_stack() {
    unsigned char area[64 * 1024];
    sodium_memzero(area, sizeof area);
}

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe(bytes_);
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(bytes_); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace framework
