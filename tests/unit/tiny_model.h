#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

// The tiny transducer that the build generates beside the test executables (tests/fixtures/
// make_tiny_model.py): silence decodes to "", a 440 Hz tone to "hello", a 3 kHz tone to "world".
namespace quorel::testing {

inline std::filesystem::path tiny_model(const std::string& variant = "tdt") {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tiny-model" / variant;
}

// A private copy of a variant, for tests that damage or remove files.
inline void copy_tiny_model(const std::string& variant, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& file : std::filesystem::directory_iterator(tiny_model(variant))) {
    std::filesystem::copy_file(file.path(), to / file.path().filename(), std::filesystem::copy_options::overwrite_existing);
  }
}

constexpr double kLowTone = 440;
constexpr double kHighTone = 3000;

// `seconds` of a sine at half scale (0 Hz: silence).
inline std::vector<float> tone(double hertz, double seconds, int rate = 16000) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = hertz > 0 ? static_cast<float>(0.5 * std::sin(2 * M_PI * hertz * static_cast<double>(i) / rate)) : 0.0f;
  }
  return samples;
}

inline std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace quorel::testing
