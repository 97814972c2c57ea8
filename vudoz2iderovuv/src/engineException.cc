/*
 * Carries an engine error as separate fields and joins them into one line of text on demand. The
 * constructor logs that line, which also fills the cache that what() and getFullDescription()
 * answer from; copying and assigning leave the cache empty for a later rebuild. The download error
 * category at the end is independent of these classes.
 */
#include "engineException.h"

#include "base/logging.h"
#include "base/string_number_conversions.h"

namespace Engine {

Exception::Exception(int number,
                     const std::string& description,
                     const std::string& source,
                     const std::string& typeName,
                     const std::string& file,
                     int line)
    : line_(line),
      number_(number),
      typeName_(typeName),
      description_(description),
      source_(source),
      file_(file) {
  // Inside a constructor the virtual call reaches this class's version, even when a derived class
  // overrides it.
  LOG(ERROR) << getFullDescription();
}

Exception::Exception(const Exception& other)
    : std::exception(other),
      line_(other.line_),
      number_(other.number_),
      typeName_(other.typeName_),
      description_(other.description_),
      source_(other.source_),
      file_(other.file_) {}

Exception& Exception::operator=(const Exception& other) {
  if (this != &other) {
    line_ = other.line_;
    number_ = other.number_;
    typeName_ = other.typeName_;
    description_ = other.description_;
    source_ = other.source_;
    file_ = other.file_;
    // The cached text describes the old fields; emptying it makes the next call build it from the
    // new ones.
    fullDescription_.clear();
  }
  return *this;
}

Exception::~Exception() {}

const char* Exception::what() const noexcept {
  // The pointer leads into the cached string, so it is good only until this object is assigned to
  // or destroyed.
  return getFullDescription().c_str();
}

const std::string& Exception::getFullDescription() const {
  if (fullDescription_.empty()) {
    std::string text = "QLENG EXCEPTION(" + base::IntToString(number_) + ":" + typeName_ +
                       "): " + description_ + " in " + source_;
    if (line_ > 0)
      text += " at " + file_ + " (line " + base::IntToString(line_) + ")";
    fullDescription_.swap(text);
  }
  return fullDescription_;
}

int Exception::getNumber() const {
  return number_;
}

const std::string& Exception::getSource() const {
  return source_;
}

const std::string& Exception::getFile() const {
  return file_;
}

int Exception::getLine() const {
  return line_;
}

const std::string& Exception::getDescription() const {
  return description_;
}

InternalErrorException::InternalErrorException(const std::string& description,
                                               const std::string& source,
                                               const std::string& file,
                                               int line)
    : Exception(kNumber, description, source, "InternalErrorException", file, line) {}

InternalErrorException::~InternalErrorException() {}

const char* download_error_category::name() const noexcept {
  return "__DOWNLOAD_ERROR_CATEGORY";
}

std::string download_error_category::message(int code) const {
  return std::string();
}

const boost::system::error_category& get_download_error_category() {
  // Boost tells such categories apart by address, so all codes must share this one object.
  static const download_error_category category;
  return category;
}

}  // namespace Engine
