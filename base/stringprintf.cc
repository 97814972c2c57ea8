/*
 * Turns printf-style formats and arguments into narrow or UTF-16 text, written to a caller's
 * buffer or appended to a string, with number formatting pinned to the "C" locale of the calling
 * thread. Narrow calls end in vsnprintf; the string functions try a stack buffer first and move to
 * the heap when the reported length does not fit. Wide calls go through a small interpreter that
 * walks the format, takes arguments from the same va_list in order, lets snprintf render numbers
 * and pointers, and pads characters and strings itself. The variadic functions wrap the va_list
 * ones, which work on copies because a va_list can be consumed only once.
 */
#include "base/stringprintf.h"

#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <vector>

#include "base/logging.h"
#include "base/utf_string_conversions.h"

namespace base {

namespace {

// Size of the first attempt in the narrow StringAppendV; the terminating NUL counts, so up to 1023
// characters avoid the heap.
const size_t kStackBufferSize = 1024;

// Switches the calling thread to the "C" locale for its lifetime, so that
// number formatting does not follow the process locale.
class ScopedCLocale {
 public:
  // uselocale affects only the calling thread, so other threads keep their locale. If the "C"
  // locale could not be created, nothing is switched and the destructor has nothing to restore.
  ScopedCLocale() : c_locale_(CLocale()), previous_(nullptr) {
    if (c_locale_)
      previous_ = uselocale(c_locale_);
  }
  ~ScopedCLocale() {
    if (c_locale_ && previous_)
      uselocale(previous_);
  }
  // Not copyable, as each switch must be undone exactly once.
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  static locale_t CLocale() {
    // Created on first use and shared by all threads from then on; it is not freed, since any
    // thread may have it installed.
    static const locale_t c_locale =
        newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c_locale;
  }

  locale_t c_locale_;
  locale_t previous_;
};

bool IsAsciiDigit(char16 c) {
  return c >= '0' && c <= '9';
}

// The test for 0 is needed because strchr also finds the terminating NUL of |set|. The test
// against 0x80 keeps the cast from folding a wide unit onto an ASCII letter: U+0164 would
// otherwise pass as "d" (0x64).
bool IsOneOf(char16 c, const char* set) {
  return c != 0 && c < 0x80 && strchr(set, static_cast<char>(c)) != nullptr;
}

// Builds the text of one wide format and appends it to |out|. False on a
// formatting error or when the text would exceed |limit| characters; |out|
// then holds a partial text.
class WideFormatter {
 public:
  WideFormatter(size_t limit, string16* out) : limit_(limit), out_(out) {}
  WideFormatter(const WideFormatter&) = delete;
  WideFormatter& operator=(const WideFormatter&) = delete;

  bool Format(const char16* format, va_list* ap);

 private:
  // One conversion directive, with "*" already resolved.
  struct Conversion {
    std::string flags;
    // -1 means not given, here and for |precision|; an explicit precision of 0 is different and is
    // kept.
    int width = -1;
    int precision = -1;
    std::string length;
    char conversion = 0;

    bool left_justified() const { return flags.find('-') != std::string::npos; }
    std::string Narrow() const;
  };

  // Comparing against limit_ - count, after checking that count is no larger than limit_, avoids
  // wrap-around in size + count. With a limit of 10 and 8 characters present, 2 more pass (8 <= 8)
  // and 3 fail (8 <= 7).
  bool Room(size_t count) const {
    return count <= limit_ && out_->size() <= limit_ - count;
  }
  bool Parse(const char16** format, va_list* ap, Conversion* conv);
  bool FormatOne(const Conversion& conv, va_list* ap);
  bool AppendPadded(const Conversion& conv, const char16* text, size_t length);
  template <typename T>
  bool AppendNarrow(const Conversion& conv, T value);

  const size_t limit_;
  string16* out_;
};

// Rebuilds the directive for snprintf with the "*" values written out as digits: flags "-", width
// 8, precision 3, length "l" and conversion "d" give "%-8.3ld". The length must therefore still
// agree with the argument type that FormatOne fetched.
std::string WideFormatter::Conversion::Narrow() const {
  std::string result = "%" + flags;
  if (width >= 0)
    result += std::to_string(width);
  if (precision >= 0)
    result += "." + std::to_string(precision);
  result += length;
  result += conversion;
  return result;
}

// Literal runs are copied in one piece and "%%" gives one "%". For other directives Parse has to
// run before FormatOne, because "*" arguments precede the value in the argument list and both read
// from the same |ap|.
bool WideFormatter::Format(const char16* format, va_list* ap) {
  const char16* p = format;
  while (*p) {
    if (*p != '%') {
      const char16* run = p;
      while (*p && *p != '%')
        ++p;
      if (!Room(p - run))
        return false;
      out_->append(run, p - run);
      continue;
    }
    ++p;
    if (*p == '%') {
      if (!Room(1))
        return false;
      out_->push_back('%');
      ++p;
      continue;
    }
    Conversion conv;
    if (!Parse(&p, ap, &conv) || !FormatOne(conv, ap))
      return false;
  }
  return true;
}

// Reads one directive, starting just after its "%". |*format| moves past it only on success, but
// "*" arguments already taken from |ap| stay consumed on failure.
bool WideFormatter::Parse(const char16** format, va_list* ap, Conversion* conv) {
  const char16* p = *format;
  while (IsOneOf(*p, "-+ #0'"))
    conv->flags.push_back(static_cast<char>(*p++));

  // Widths and precisions beyond the text limit could never be produced.
  const long long kMaxField = static_cast<long long>(limit_);
  if (*p == '*') {
    ++p;
    long long width = va_arg(*ap, int);
    // A negative "*" width means left-justified with the absolute value: -5 for "%*d" becomes
    // "%-5d". Using long long lets even the smallest int be negated without overflow.
    if (width < 0) {
      conv->flags.push_back('-');
      width = -width;
    }
    if (width > kMaxField)
      return false;
    conv->width = static_cast<int>(width);
  } else if (IsAsciiDigit(*p)) {
    long long width = 0;
    while (IsAsciiDigit(*p)) {
      width = width * 10 + (*p++ - '0');
      // Checked after each digit, so a long digit string is refused before the accumulated value
      // can grow far past the limit.
      if (width > kMaxField)
        return false;
    }
    if (*p == '$')
      return false;  // Positional arguments are not supported.
    conv->width = static_cast<int>(width);
  }

  if (*p == '.') {
    ++p;
    // A "." without digits means precision 0, so "%.f" is handled like "%.0f".
    long long precision = 0;
    if (*p == '*') {
      ++p;
      precision = va_arg(*ap, int);
      if (precision < 0)
        precision = -1;  // As if none was given.
      else if (precision > kMaxField)
        return false;
    } else {
      while (IsAsciiDigit(*p)) {
        precision = precision * 10 + (*p++ - '0');
        if (precision > kMaxField)
          return false;
      }
    }
    conv->precision = static_cast<int>(precision);
  }

  // The two-letter modifiers must be tried first; otherwise "hhd" would be read as "h" followed by
  // an unknown conversion "h".
  if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
    conv->length.assign(2, static_cast<char>(p[0]));
    p += 2;
  } else if (*p == 'q') {
    // Stored as "ll" so that FormatOne needs no separate case for "q".
    conv->length = "ll";
    ++p;
  } else if (IsOneOf(*p, "hlLjzt")) {
    conv->length.assign(1, static_cast<char>(*p++));
  }

  if (!IsOneOf(*p, "diouxXeEfFgGaAcCsSp"))
    return false;  // Unknown, missing or unsupported ("%n") conversion.
  conv->conversion = static_cast<char>(*p++);
  *format = p;
  return true;
}

// Picks the va_arg type from the conversion and length. This type must match what the caller
// passed, or this argument and those after it are misread. Combinations without a case, such as
// "%Ld" or "%hs", fail the whole format.
bool WideFormatter::FormatOne(const Conversion& conv, va_list* ap) {
  const std::string& len = conv.length;
  switch (conv.conversion) {
    case 'd':
    case 'i':
      // Arguments narrower than int arrive promoted to int. The "h" or "hh" kept in the rebuilt
      // directive makes snprintf narrow the value again: 300 with "%hhd" prints 44.
      if (len.empty() || len == "h" || len == "hh")
        return AppendNarrow(conv, va_arg(*ap, int));
      if (len == "l")
        return AppendNarrow(conv, va_arg(*ap, long));
      if (len == "ll")
        return AppendNarrow(conv, va_arg(*ap, long long));
      if (len == "j")
        return AppendNarrow(conv, va_arg(*ap, intmax_t));
      if (len == "z")
        return AppendNarrow(conv, va_arg(*ap, ssize_t));
      if (len == "t")
        return AppendNarrow(conv, va_arg(*ap, ptrdiff_t));
      return false;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (len.empty() || len == "h" || len == "hh")
        return AppendNarrow(conv, va_arg(*ap, unsigned int));
      if (len == "l")
        return AppendNarrow(conv, va_arg(*ap, unsigned long));
      if (len == "ll")
        return AppendNarrow(conv, va_arg(*ap, unsigned long long));
      if (len == "j")
        return AppendNarrow(conv, va_arg(*ap, uintmax_t));
      if (len == "z")
        return AppendNarrow(conv, va_arg(*ap, size_t));
      if (len == "t")
        return AppendNarrow(conv, va_arg(*ap, ptrdiff_t));
      return false;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (len.empty() || len == "l")
        return AppendNarrow(conv, va_arg(*ap, double));
      if (len == "L")
        return AppendNarrow(conv, va_arg(*ap, long double));
      return false;
    case 'p':
      if (!len.empty())
        return false;
      return AppendNarrow(conv, va_arg(*ap, void*));
    case 'c':
    case 'C': {
      if (!len.empty() && !(len == "l" && conv.conversion == 'c'))
        return false;
      int value = va_arg(*ap, int);
      // A plain "%c" is a byte widened to the unit of the same value, 0xE9 to U+00E9, without sign
      // extension. "%lc" and "%C" keep the low 16 bits.
      char16 unit = (conv.conversion == 'c' && len.empty())
                        ? static_cast<char16>(static_cast<unsigned char>(value))
                        : static_cast<char16>(value);
      return AppendPadded(conv, &unit, 1);
    }
    case 's':
    case 'S': {
      static const char16 kNull[] = u"(null)";
      if (conv.conversion == 's' && len.empty()) {
        const char* text = va_arg(*ap, const char*);
        // A precision limits the bytes read, so a narrow text that long needs no NUL. The second
        // cut below also shortens the null replacement: "%.3s" with a null pointer gives "(nu".
        string16 wide =
            text ? UTF8ToUTF16(conv.precision >= 0
                                   ? std::string(text, strnlen(text, conv.precision))
                                   : std::string(text))
                 : string16(kNull);
        size_t length = wide.size();
        if (conv.precision >= 0 && length > static_cast<size_t>(conv.precision))
          length = conv.precision;
        return AppendPadded(conv, wide.data(), length);
      }
      if (!len.empty() && !(len == "l" && conv.conversion == 's'))
        return false;
      const char16* text = va_arg(*ap, const char16*);
      if (!text)
        text = kNull;
      size_t length = 0;
      // The precision is tested before the unit is read, so a wide text without a NUL is never
      // read beyond its precision.
      while ((conv.precision < 0 || length < static_cast<size_t>(conv.precision)) &&
             text[length]) {
        ++length;
      }
      return AppendPadded(conv, text, length);
    }
  }
  return false;
}

// The width is a minimum: 3 units in a width of 5 get 2 spaces, and longer text is not cut.
// Padding is always spaces, whatever the "0" flag says, and |length| decides the end, so a NUL
// from "%lc" is kept.
bool WideFormatter::AppendPadded(const Conversion& conv,
                                 const char16* text,
                                 size_t length) {
  size_t padding = conv.width > 0 && static_cast<size_t>(conv.width) > length
                       ? conv.width - length
                       : 0;
  if (!Room(length) || !Room(length + padding))
    return false;
  if (!conv.left_justified())
    out_->append(padding, ' ');
  out_->append(text, length);
  if (conv.left_justified())
    out_->append(padding, ' ');
  return true;
}

template <typename T>
bool WideFormatter::AppendNarrow(const Conversion& conv, T value) {
  const std::string narrow_conv = conv.Narrow();
  char stack_buffer[128];
  int length = snprintf(stack_buffer, sizeof(stack_buffer), narrow_conv.c_str(), value);
  if (length < 0 || !Room(static_cast<size_t>(length)))
    return false;
  const char* text = stack_buffer;
  std::vector<char> heap_buffer;
  // snprintf reports the length without the NUL, so 127 characters fit the stack buffer while 128
  // need a heap buffer of 129.
  if (static_cast<size_t>(length) >= sizeof(stack_buffer)) {
    heap_buffer.resize(static_cast<size_t>(length) + 1);
    // A differing second length would mean the buffer does not hold the text measured by the first
    // call.
    if (snprintf(heap_buffer.data(), heap_buffer.size(), narrow_conv.c_str(), value) !=
        length) {
      return false;
    }
    text = heap_buffer.data();
  }
  // In the "C" locale a number's text is ASCII.
  for (int i = 0; i < length; ++i)
    out_->push_back(static_cast<unsigned char>(text[i]));
  return true;
}

// The copy leaves the caller's |ap| unconsumed. It also provides a true va_list object to point
// at: where va_list is an array type, a parameter of that type is really a pointer and its address
// has the wrong type.
bool FormatWide(const char16* format, va_list ap, size_t limit, string16* out) {
  va_list args;
  va_copy(args, ap);
  ScopedCLocale c_locale;
  WideFormatter formatter(limit, out);
  bool ok = formatter.Format(format, &args);
  va_end(args);
  return ok;
}

}  // namespace

// Returns vsnprintf's result: the length of the full text without the NUL, even when |size| cut
// it, or a negative value on error.
int FormatToBuffer(char* buffer, size_t size, const char* format, va_list ap) {
  ScopedCLocale c_locale;
  return vsnprintf(buffer, size, format, ap);
}

int FormatToBuffer(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Overload resolution prefers the va_list parameter to the ellipsis, so this does not call
  // itself.
  int result = FormatToBuffer(buffer, size, format, ap);
  va_end(ap);
  return result;
}

// The whole text is built first and then cut to fit: "hello" with |size| 4 stores "hel" and a NUL
// and returns 5. A result of |size| or more thus means truncation. On -1, or with |size| 0, the
// buffer is not touched.
int FormatToBufferW(char16* buffer, size_t size, const char16* format, va_list ap) {
  DCHECK(IsWprintfFormatPortable(format));
  string16 text;
  if (!FormatWide(format, ap, kMaxFormattedLength, &text))
    return -1;
  if (size > 0) {
    size_t count = text.size() < size ? text.size() : size - 1;
    text.copy(buffer, count);
    buffer[count] = 0;
  }
  return static_cast<int>(text.size());
}

int FormatToBufferW(char16* buffer, size_t size, const char16* format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = FormatToBufferW(buffer, size, format, ap);
  va_end(ap);
  return result;
}

// Refuses "%s" and "%c" without an "l", and the conversions S, C, F, D, O and U: "%-10ls" passes,
// "%s" does not. A directive cut off by the end of the format passes here; Parse is what rejects
// it.
bool IsWprintfFormatPortable(const char16* format) {
  for (const char16* p = format; *p; ++p) {
    if (*p != '%')
      continue;
    bool wide = false;
    for (++p;; ++p) {
      if (!*p)
        return true;
      if (*p == 'l') {
        wide = true;
      } else if ((*p == 's' || *p == 'c') && !wide) {
        return false;
      } else if (IsOneOf(*p, "SCFDOU")) {
        return false;
      }
      // Stops on the conversion character, so the outer loop resumes after it; for "%%" this keeps
      // the second "%" from opening a new directive.
      if (IsOneOf(*p, "diouxXeEfgGaAcspn%"))
        break;
    }
  }
  return true;
}

// Appends the complete text or, on an error or beyond kMaxFormattedLength, nothing. |dst| changes
// only after formatting is done, so arguments may point into it.
void StringAppendV(std::string* dst, const char* format, va_list ap) {
  char stack_buffer[kStackBufferSize];
  va_list args;
  va_copy(args, ap);
  int result = FormatToBuffer(stack_buffer, sizeof(stack_buffer), format, args);
  va_end(args);
  if (result < 0)
    return;
  if (static_cast<size_t>(result) < sizeof(stack_buffer)) {
    dst->append(stack_buffer, result);
    return;
  }
  // Too long for the stack buffer: allocate exactly the reported length, and
  // again should the text come out longer the next time.
  for (;;) {
    size_t size = static_cast<size_t>(result) + 1;
    if (size > kMaxFormattedLength + 1)
      return;
    std::vector<char> buffer(size);
    // Each pass consumes its va_list, so each needs a fresh copy of |ap|.
    va_copy(args, ap);
    result = FormatToBuffer(buffer.data(), size, format, args);
    va_end(args);
    if (result < 0)
      return;
    if (static_cast<size_t>(result) < size) {
      dst->append(buffer.data(), result);
      return;
    }
  }
}

// Formats into a local string because FormatWide can leave partial text behind on failure; |dst|
// then stays as it was.
void StringAppendV(string16* dst, const char16* format, va_list ap) {
  DCHECK(IsWprintfFormatPortable(format));
  string16 text;
  if (FormatWide(format, ap, kMaxFormattedLength, &text))
    dst->append(text);
}

// A failed format gives an empty string, which callers cannot tell from a format that produces no
// text.
std::string StringPrintV(const char* format, va_list ap) {
  std::string result;
  StringAppendV(&result, format, ap);
  return result;
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

string16 StringPrintf(const char16* format, ...) {
  va_list ap;
  va_start(ap, format);
  string16 result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

// |dst| is cleared before the arguments are read, so unlike with StringAppendF they must not point
// into it. After a failure it is left empty.
const std::string& StringAssignF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  dst->clear();
  StringAppendV(dst, format, ap);
  va_end(ap);
  return *dst;
}

const string16& StringAssignF(string16* dst, const char16* format, ...) {
  va_list ap;
  va_start(ap, format);
  dst->clear();
  StringAppendV(dst, format, ap);
  va_end(ap);
  return *dst;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

void StringAppendF(string16* dst, const char16* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

}  // namespace base
