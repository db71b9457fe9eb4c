#pragma once
// The link and discovery records now live with the other snapshot records.
#include "proto/snapshot.h"
