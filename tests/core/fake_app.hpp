#pragma once
#include "support/test_app.hpp"
