#!/usr/bin/env perl
# make_stream_set.pl DIR COUNT SEED: COUNT backup streams DIR/streams/NNNNN.bws of one
# $DATA record each, 1 KiB to 1 MiB log-uniform, and their bodies as plain
# files DIR/data/NNNNN.
use strict;
my ($dir, $count, $seed) = @ARGV;
srand($seed);
mkdir "$dir/streams"; mkdir "$dir/data";
# Random bytes from one pool, each body from its own offset.
open(my $r, "<:raw", "/dev/urandom") or die;
read($r, my $pool, 64 << 20) == 64 << 20 or die;
close $r;
my $total = 0;
for my $i (0 .. $count - 1) {
  my $size = int(1024 * 1024 ** rand());
  my $body = substr($pool, int(rand(length($pool) - $size)), $size);
  my $name = sprintf("%05d", $i);
  open(my $d, ">:raw", "$dir/data/$name") or die; print $d $body; close $d;
  open(my $s, ">:raw", "$dir/streams/$name.bws") or die;
  print $s pack("LLQ<L", 1, 0, $size, 0), $body; close $s;
  $total += $size;
}
# The bytes of all bodies.
print "$total\n";
