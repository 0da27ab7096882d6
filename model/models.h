#pragma once
// Every record model, the interface they implement and the shared formatting helpers.

#include "model/activity_models.h"
#include "model/json_format.h"
#include "model/json_serializable.h"
#include "model/session_models.h"
