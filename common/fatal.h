// Unrecoverable failures, carried from where they happen to the one exit
// path of a program: its main catches Fatal, says its message (if it has
// one) on standard error and ends with its status.  The modules themselves
// never end the process.
#pragma once

#include <stdexcept>
#include <string>

class Fatal : public std::runtime_error {
 public:
  // message: said on standard error as it is, with a line end; "" for a
  // failure that ends the program without a word.
  Fatal(int status, const std::string& message) : std::runtime_error(message), status_(status) {}

  int status() const { return status_; }
  // Says the message on standard error; returns the status to end with.
  int report() const;

 private:
  int status_;
};

// A failure told as perror tells it, "label: description", the description
// of errno as it is now (fixedPathStrerror: the refusals of fixed_path.h
// included).
Fatal fatalError(int status, const std::string& label);
