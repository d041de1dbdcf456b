// The test flavour's stand-ins for what Wine cannot show: a pipe client outside the host's
// session (QH_TEST_OTHER_SESSION set) and a refused elevation prompt
// (QH_TEST_ELEVATION_CANCELLED set). Only the test flavour's entry installs them.
#pragma once

void api_test_seams_install();
