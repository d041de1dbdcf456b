// quernctl image backend upsert, endpoint (app) upsert and log add: the registration, and for a
// backend with a server command its service file, recorded under the image root.
#pragma once

int ctl_image_record(int argc, const char* const* argv);
