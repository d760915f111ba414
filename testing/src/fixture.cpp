#include "testing/fixture.h"
