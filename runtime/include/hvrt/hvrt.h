// Everything hvrt offers, in one include.
#pragma once
#include "hvrt/export.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsync.h"
#include "hvrt/hvsyncg.h"
