# The device image (filled in below once the start-up code exists).
