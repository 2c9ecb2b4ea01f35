/* Parts of the demo host beyond the two runtimes; each returns the number of
 * failures it saw (0 when everything went as expected). */
#ifndef TAVRIN_DEMO_PARTS_H
#define TAVRIN_DEMO_PARTS_H

/* Sends a file between two file lanes, breaks the transfer midway by
 * taking the receiving lane away, resumes it with a new one and prints
 * both records and the verified digest. */
int demo_file_lane(void);

/* Streams from one lane to another on loopback and prints the terminal
 * totals and the pressure seen under a slow consumer. */
int demo_stream_lane(void);

#endif
