#pragma once
#include <string>
#include <system_error>

#include "common/error.hpp"

// Every Korean sentence a bound method answers with lives in user_texts.cpp, in one table keyed
// by error code: the bound methods turn a failure into the user's words here and nowhere else.
// A row either stands alone or is a prefix followed by the error's detail (the underlying
// error's text).

struct UserTextRow {
  std::error_code code;
  std::string_view text;
  bool appendsDetail = false;
};

// The sentence for an error; an error without a row of its own shows its detail.
std::string userText(const Error& error);

// The result as a bound method hands it to the page: a failure's text becomes the user's sentence.
template <class T>
Result<T> inUserWords(Result<T> result) {
  if (!result) result.error().detail = userText(result.error());
  return result;
}
