#!/usr/bin/perl
# Harvests one list verb of an OAI-PMH provider with HTTP::OAI's harvester
# (Debian's libhttp-oai-perl), which follows the resumption tokens itself
# and sends only the verb and the token after the first page, and prints
# what it got as one JSON line:
#
#   status       the HTTP status of the last answer (200 when all went well)
#   error        the harvester's message for a failed answer, or the
#                protocol's error codes of a 200 answer; "" when none
#   identifiers  the header identifiers in order (ListSets: the set specs)
#   deleted      the identifiers of the deleted headers
#   metadata     the records that carry metadata
#   sets         identifier -> its header's set specs
#   requests     the query of each request sent, in order
#   pages        the files the answers were saved to (with --save)
#
#   perl_harvest.pl [--token TOKEN] [--save DIR] BASE_URL VERB [ARGUMENT=VALUE ...]
#
# TOKEN is the caller's bearer token (anonymous without); VERB is
# ListIdentifiers, ListRecords or ListSets; the arguments are the first
# request's (metadataPrefix, set, from, until, limit). Exits 0 when the
# harvest ran, whatever the server answered, and 2 on bad usage.
use strict;
use warnings;

use Getopt::Long;
use HTTP::OAI;
use JSON::PP;

my ($token, $save) = ('', '');
GetOptions('token=s' => \$token, 'save=s' => \$save) or usage();
my ($base, $verb, @words) = @ARGV;
usage() unless defined $verb && $verb =~ /^(ListIdentifiers|ListRecords|ListSets)$/;
my %args;
for my $w (@words) {
  my ($k, $v) = split /=/, $w, 2;
  usage() unless defined $v;
  $args{$k} = $v;
}

my $h = HTTP::OAI::Harvester->new(
  repository => HTTP::OAI::Identify->new(baseURL => $base, version => '2.0'),
  timeout => 120);
$h->default_header(Authorization => "Bearer $token") if $token ne '';

my (@requests, @pages, $out);
$h->add_handler(request_send => sub {
  my ($request) = @_;
  push @requests, $request->uri->query;
  return;
});
if ($save ne '') {
  $h->add_handler(response_header => sub {
    close $out if $out;
    my $file = sprintf('%s/page-%03d.xml', $save, scalar @pages);
    open($out, '>:raw', $file) or die "$file: $!";
    push @pages, $file;
    return;
  });
  $h->add_handler(response_data => sub {
    my (undef, undef, undef, $data) = @_;
    print {$out} $data if $out;
    return 1;
  });
}

# Every page's items reach the callback: the response the harvester
# returns holds only the last page.
my (@ids, @deleted, %sets);
my $metadata = 0;
my $item = sub {
  my ($i) = @_;
  if ($verb eq 'ListSets') {
    push @ids, $i->setSpec;
    return;
  }
  my $header = $verb eq 'ListRecords' ? $i->header : $i;
  push @ids, $header->identifier;
  push @deleted, $header->identifier if $header->is_deleted;
  $sets{$header->identifier} = [$header->setSpec];
  $metadata++ if $verb eq 'ListRecords' && !$header->is_deleted && defined $i->metadata;
};
# The protocol's argument "limit" is this provider's page size: not one of
# the arguments HTTP::OAI knows, so the request is forced through.
my @force = exists $args{limit} ? (force => 1) : ();
my $r = $verb eq 'ListRecords' ? $h->ListRecords(%args, @force, onRecord => $item)
      : $verb eq 'ListIdentifiers' ? $h->ListIdentifiers(%args, @force, onRecord => $item)
      : $h->ListSets(%args, @force, onRecord => $item);
close $out if $out;

my $error = '';
if ($r->is_error) {
  $error = $r->message // '';
} elsif (my @errors = $r->errors) {
  $error = join ' ', map { $_->code } @errors;
}
print JSON::PP->new->canonical->encode({
  status => $r->code + 0 || 200, error => $error, identifiers => \@ids, deleted => \@deleted,
  metadata => $metadata, sets => \%sets, requests => \@requests, pages => \@pages}), "\n";

sub usage {
  print STDERR "usage: perl_harvest.pl [--token TOKEN] [--save DIR] BASE_URL VERB [ARGUMENT=VALUE ...]\n";
  exit 2;
}
