/* The demo host's stream-lane part. */
#ifndef TAVRIN_EXAMPLES_DEMO_STREAM_LANE_H
#define TAVRIN_EXAMPLES_DEMO_STREAM_LANE_H

/* Streams from one lane to another on loopback and prints the terminal
 * totals and the pressure seen under a slow consumer. Returns the number of
 * failures (0 when all went well). */
int demo_stream_lane(void);

#endif
