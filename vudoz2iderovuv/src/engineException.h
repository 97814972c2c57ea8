// The engine's exception classes and its download error category.
//
// Exceptions are thrown and caught inside the engine only: no export lets one
// reach the host, where results cross as numeric codes. Building an exception
// writes its full description to the log once, at ERROR.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEEXCEPTION_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEEXCEPTION_H_

#include <exception>
#include <string>

#include <boost/system/error_code.hpp>

namespace Engine {

// An error with a number, the name of its kind, a description, the operation
// that failed and the source position of the throw (line 0: unknown).
class Exception : public std::exception {
 public:
  Exception(int number,
            const std::string& description,
            const std::string& source,
            const std::string& typeName,
            const std::string& file,
            int line);
  // Copies everything but the cached full description, which the copy builds
  // again when asked.
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  // The full description's characters.
  const char* what() const noexcept override;

  // "QLENG EXCEPTION(<number>:<type name>): <description> in <source>",
  // followed by " at <file> (line <line>)" when the line is above 0. Built on
  // the first call and kept.
  virtual const std::string& getFullDescription() const;
  virtual int getNumber() const;
  virtual const std::string& getSource() const;
  virtual const std::string& getFile() const;
  virtual int getLine() const;
  virtual const std::string& getDescription() const;

 protected:
  int line_;
  int number_;
  std::string typeName_;
  std::string description_;
  std::string source_;
  std::string file_;
  mutable std::string fullDescription_;
};

// An internal error: number kNumber, type name "InternalErrorException".
class InternalErrorException : public Exception {
 public:
  static constexpr int kNumber = 7;

  InternalErrorException(const std::string& description,
                         const std::string& source,
                         const std::string& file,
                         int line);
  ~InternalErrorException() override;
};

// The category of download error codes: named "__DOWNLOAD_ERROR_CATEGORY",
// with an empty message for every code.
class download_error_category : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

// The process's one download_error_category, made on first use.
const boost::system::error_category& get_download_error_category();

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEEXCEPTION_H_
