// A failed run's exit status: the toolkit error's own code, 7 for memory that could not be
// had, 1 for any other failure.
#include "support/exit_status.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "support/errors.h"

namespace {

using corvalent::CorvalentError;
using corvalent::CorvalentException;

TEST(ExitStatus, ToolkitErrorsKeepTheirCode) {
  const struct {
    CorvalentError code;
    int status;
  } cases[] = {{CorvalentError::UNDEFINED_ERROR, 1}, {CorvalentError::BAD_INPUT_ERROR, 3},
               {CorvalentError::ELF_STRIPPED, 6}, {CorvalentError::MEM_LIMIT_EXCEEDED, 7}};
  for (const auto& c : cases) EXPECT_EQ(corvalent::exit_status_of(CorvalentException(c.code, "m")), c.status);
  // Caught as the general type, as a program's last handler does.
  const std::exception& wrapped = corvalent::wrap_internal("step failed: ", std::runtime_error("x"));
  EXPECT_EQ(corvalent::exit_status_of(wrapped), 2);
  EXPECT_EQ(corvalent::exit_status_of(std::runtime_error("other")), 1);
  EXPECT_EQ(corvalent::exit_status_of(std::out_of_range("other")), 1);
  // Memory that could not be had is the memory limit's status.
  EXPECT_EQ(corvalent::exit_status_of(std::bad_alloc()), 7);
}

}  // namespace
