# Fails when FILE is larger than BUDGET bytes.
file(SIZE "${FILE}" size)
if(size GREATER BUDGET)
  message(FATAL_ERROR "${FILE}: ${size} bytes, over the budget of ${BUDGET}")
endif()
message(STATUS "${FILE}: ${size} of ${BUDGET} bytes")
