<?xml version="1.0"?>
<!-- A copy of an OAI-PMH answer in which each element inside a record's
     metadata that is not a Dublin Core record is replaced by the stand-in
     element of schemas/removed.xsd: the object XML format and the XSLT
     formats ship no schema of their own. Text and a second element stay,
     so that the protocol's schema still refuses them. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:oai="http://www.openarchives.org/OAI/2.0/">
  <xsl:template match="@*|node()">
    <xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy>
  </xsl:template>
  <xsl:template match="oai:metadata/*[namespace-uri() != 'http://www.openarchives.org/OAI/2.0/oai_dc/']">
    <removed xmlns="urn:x-vyro-test:removed"/>
  </xsl:template>
</xsl:stylesheet>
