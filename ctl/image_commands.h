// quernctl image: records, while a container image is built, the registrations that the
// daemon inside the container makes when it starts, the service files of their servers and
// the command definitions; replays and lists them. Linux build only.
#pragma once

// argv[2] is one of the image words (argv[1] being "image").
bool ctl_image_is_command(const char* word);
// Runs the image command; gives the exit status.
int ctl_image_run(int argc, const char* const* argv);
