#pragma once

// Becomes user 1000 keeping the five capabilities the bridge needs. Results
// are deliberately not checked: without root the daemon goes on with the
// rights it has.
void drop_privileges();
