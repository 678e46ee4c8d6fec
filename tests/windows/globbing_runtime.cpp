// What a MinGW-w64 runtime built to expand wildcards in the command line
// links into every program that does not decide for itself: _dowildcard
// set, so that the start-up lists the current folder for an argument such
// as "*". Debian's runtime leaves it 0, so the product would list no folder
// there even if its entry stopped setting it; linked as a library before
// the runtime's, this stands in for one that does not, and is taken only
// where the program's own objects do not define _dowildcard.

extern "C" {
int _dowildcard = -1;
}
