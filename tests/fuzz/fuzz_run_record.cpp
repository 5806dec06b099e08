// A run record, selection.json (or anything at all in its place), through
// the reader that subset holds a cube to: a record that is read is written
// back and read again to the same text, and anything else is a FileError
// with a short message; never another exception.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "run/corvane_run.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::optional<corvane::run::RunRecord> read(const corvane_fuzz::InputFile &file) {
  try {
    return corvane::run::ReadRunRecord(file.path());
  } catch (const corvane::run::FileError &e) {
    corvane_fuzz::checkMessage(e.what());
    const std::string message = e.what();
    FUZZ_CHECK(message.rfind(file.path(), 0) == 0,
               "the message does not name the file: " + message);
  } catch (const std::exception &e) {
    corvane_fuzz::fail(__FILE__, __LINE__, std::string("not a FileError: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const corvane_fuzz::InputFile input("selection.json");
  static const corvane_fuzz::InputFile again("selection.json");
  input.write(data, size);
  const auto record = read(input);
  if (!record) return 0;
  // What was read is what the file says: written back, it reads as itself.
  const std::string text = corvane::run::RecordText(*record);
  again.write(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
  const auto back = read(again);
  FUZZ_CHECK(back.has_value(), "the record as written back is refused");
  FUZZ_CHECK(corvane::run::RecordText(*back) == text, "the record changes when written back");
  return 0;
}
