// A program built against an installed vorlix: reads a PPM from standard input and prints its
// size and how many colours it has.
#include <cstdio>

#include <vorlix.h>

int main(int argc, char** argv) {
    ppm_init(&argc, argv);
    int cols = 0;
    int rows = 0;
    pixval maxval = 0;
    pixel** pixels = ppm_readppm(stdin, &cols, &rows, &maxval);
    int colours = 0;
    colorhist_vector list = ppm_computecolorhist(pixels, cols, rows, 32767, &colours);
    std::printf("%d x %d, %d colours\n", cols, rows, colours);
    ppm_freecolorhist(list);
    ppm_freearray(pixels, rows);
    return 0;
}
