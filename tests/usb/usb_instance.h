// A USB connector instance that the test owns: destroyed when it goes out of scope.
#pragma once

#include "support/owned_instance.h"
