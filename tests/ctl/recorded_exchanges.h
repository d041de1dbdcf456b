// Recorded quernctl exchanges: a command line, the exact request it must send, the answer
// the server gives back and what quernctl must print. Shared by the Linux and Windows tests so
// both builds are held to the same text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Lays out a message field by field; texts go behind the fixed part in reference order.
struct TestMessage {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, std::string>> refs;

    TestMessage& u16(uint16_t value);
    TestMessage& u32(uint32_t value);
    TestMessage& u64(uint64_t value);
    TestMessage& zeros(size_t n);
    TestMessage& ref(const std::string& text);
    std::vector<uint8_t> finish() const;
};

struct RecordedExchange {
    const char* label;
    std::vector<std::string> arguments; // after the program name
    std::vector<uint8_t> request;       // the message quernctl must send
    std::vector<uint8_t> answer;        // the message the server answers
    std::string out, err;               // what quernctl must print
    int status;
};

// Exchanges that read the same on Linux and Windows.
std::vector<RecordedExchange> recorded_exchanges_common();
// Exchanges that only the Linux build can send (service-manager options of Linux).
std::vector<RecordedExchange> recorded_exchanges_linux();
