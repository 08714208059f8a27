// Six-digit pairing codes that a sender shows and a receiver types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drovelin::localcode {

// A fresh code from the system's secure random source: six digits with leading zeros.
std::string Generate();

// The code for four random bytes read most significant first.
std::string FromRandomBytes(const uint8_t bytes[4]);

// Whether a typed code has the form Generate gives: exactly six ASCII digits.
bool IsValid(std::string_view code);

}  // namespace drovelin::localcode
