#include "update/UpdateGuard.h"

UpdateGuard::UpdateGuard() = default;

UpdateGuard::~UpdateGuard() = default;
