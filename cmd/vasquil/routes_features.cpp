// Route registrations of features that this build does not carry yet. Each feature that
// arrives defines its own registration in its route file and removes its line here.
#include "cmd/vasquil/routes.h"

namespace vasquil {


}  // namespace vasquil
