// Reads every value type, in an order chosen by the input, from a pickle
// viewing the rest of the input, and checks that what was read writes and
// reads back the same.
//
// Input: byte 0 gives the number of control bytes (mod 16) that follow it;
// the remaining bytes are the record.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/pickle.h"

namespace {

enum Reader {
  kBool,
  kInt,
  kLong,
  kLength,
  kSize,
  kUInt16,
  kUInt32,
  kInt64,
  kUInt64,
  kString,
  kWString,
  kData,
  kBytes,
  kReaderCount
};

void Check(bool condition) {
  if (!condition)
    abort();
}

// Reads one value with |reader| from |source| and writes it to |sink|.
bool Transfer(int reader,
              int bytes_length,
              const Pickle& source,
              void** iter,
              Pickle* sink) {
  switch (reader) {
    case kBool: {
      bool value;
      return source.ReadBool(iter, &value) && sink->WriteBool(value);
    }
    case kInt: {
      int value;
      return source.ReadInt(iter, &value) && sink->WriteInt(value);
    }
    case kLong: {
      long value;
      return source.ReadLong(iter, &value) && sink->WriteLong(value);
    }
    case kLength: {
      int value;
      return source.ReadLength(iter, &value) && sink->WriteInt(value);
    }
    case kSize: {
      size_t value;
      return source.ReadSize(iter, &value) && sink->WriteSize(value);
    }
    case kUInt16: {
      uint16 value;
      return source.ReadUInt16(iter, &value) && sink->WriteUInt16(value);
    }
    case kUInt32: {
      uint32 value;
      return source.ReadUInt32(iter, &value) && sink->WriteUInt32(value);
    }
    case kInt64: {
      int64 value;
      return source.ReadInt64(iter, &value) && sink->WriteInt64(value);
    }
    case kUInt64: {
      uint64 value;
      return source.ReadUInt64(iter, &value) && sink->WriteUInt64(value);
    }
    case kString: {
      std::string value;
      return source.ReadString(iter, &value) && sink->WriteString(value);
    }
    case kWString: {
      base::string16 value;
      return source.ReadWString(iter, &value) && sink->WriteWString(value);
    }
    case kData: {
      const char* data;
      int length;
      if (!source.ReadData(iter, &data, &length))
        return false;
      Check(data >= source.payload() && data + length <= source.end_of_payload());
      return sink->WriteData(data, length);
    }
    case kBytes: {
      const char* data;
      if (!source.ReadBytes(iter, &data, bytes_length))
        return false;
      Check(data >= source.payload() && data + bytes_length <= source.end_of_payload());
      return sink->WriteBytes(data, bytes_length);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  size_t control_size = std::min<size_t>(data[0] % 16, size - 1);
  const uint8_t* control = data + 1;
  size_t record_size = size - 1 - control_size;

  // At an odd address, so that no read relies on the record's alignment.
  std::vector<char> buffer(record_size + 1);
  if (record_size)
    memcpy(buffer.data() + 1, control + control_size, record_size);
  Pickle view(buffer.data() + 1, static_cast<int>(record_size));

  // Copies hold the serialised form, or nothing for a rejected view.
  Pickle copy(view);
  Pickle assigned;
  assigned.WriteString("replaced");
  assigned = view;
  if (view.data()) {
    Check(copy.size() == view.size() && assigned.size() == view.size());
    Check(memcmp(copy.data(), view.data(), view.size()) == 0);
    Check(view.payload() + view.payload_size() == view.end_of_payload());
  } else {
    Check(copy.size() == 4 && copy.payload_size() == 0 && assigned.size() == 4);
  }
  Check(!view.WriteInt(1));

  // Read in the chosen order; what is read goes into |echo|.
  struct Step {
    int reader;
    int bytes_length;
  };
  std::vector<Step> done;
  Pickle echo;
  void* iter = nullptr;
  int failures = 0;
  for (int step = 0; step < 4096 && failures < 32; ++step) {
    uint8_t choice =
        control_size ? control[step % control_size] : static_cast<uint8_t>(step);
    Step next = {choice % kReaderCount, choice >> 4};
    if (Transfer(next.reader, next.bytes_length, view, &iter, &echo)) {
      done.push_back(next);
    } else {
      ++failures;
    }
  }

  // |echo| reads back with the same steps and writes the same bytes again.
  Pickle again;
  void* echo_iter = nullptr;
  for (const Step& step : done)
    Check(Transfer(step.reader, step.bytes_length, echo, &echo_iter, &again));
  Check(echo.size() == again.size());
  Check(memcmp(echo.data(), again.data(), echo.size()) == 0);
  int value;
  Check(!echo.ReadInt(&echo_iter, &value));

  // A record found in the buffer lies inside it.
  const char* start = buffer.data() + 1;
  const char* end = start + record_size;
  for (size_t header_size = 4; header_size <= 64; header_size += 4) {
    const char* found = Pickle::FindEnd(header_size, start, end);
    Check(!found || (found >= start + header_size && found <= end));
  }

  // A block reserved in a copy and trimmed to a length the input chooses.
  if (control_size) {
    Pickle trimmed(copy);
    int length = control[0];
    char* block = trimmed.ReserveWriteData(length);
    Check(block != nullptr);
    memset(block, 'x', length);
    size_t before = trimmed.payload_size();
    int new_length = control[control_size - 1];
    trimmed.TrimWriteData(new_length);
    if (new_length <= length)
      Check(trimmed.payload_size() == before - (length - new_length));
    else
      Check(trimmed.payload_size() == before);
  }
  return 0;
}
